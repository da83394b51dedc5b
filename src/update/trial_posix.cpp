// The trial's processes on Linux: the new version is already in the
// executable's place when the watcher starts (the installing worker swapped
// it), a rollback renames the previous one back, and the watcher then
// becomes the previous version by exec.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/files.h"
#include "base/log.h"
#include "update/trial.h"

extern char** environ;

namespace zent::update::trial {

namespace fs = std::filesystem;
namespace {

// The executable and the worker's arguments.
std::vector<std::string> commandOf(const State::Trial& t, const std::vector<std::string>& args) {
  std::vector<std::string> words{t.Exe};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

class Child final : public Started {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  int64_t Pid() const override { return pid_; }
  bool Exited() override {
    if (ended_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    ended_ = true;
    clean_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return true;
  }
  bool ExitedCleanly() const override { return ended_ && clean_; }

 protected:
  void askToStop() override { ::kill(pid_, SIGTERM); }
  void kill() override {
    ::kill(pid_, SIGKILL);
    if (!ended_) waitpid(pid_, nullptr, 0);
    ended_ = true;
  }

 private:
  pid_t pid_;
  bool ended_ = false;
  bool clean_ = false;
};

volatile sig_atomic_t stopAsked = 0;

void noteStop(int) { stopAsked = 1; }

// The arguments this worker was started with, after the program's name.
std::vector<std::string> ownArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, at, end - at);
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

void SetEnv(std::string_view name, const std::string& value) {
  const std::string n(name);
  if (value.empty()) {
    unsetenv(n.c_str());
  } else {
    setenv(n.c_str(), value.c_str(), 1);
  }
}

void WatchForStop() {
  struct sigaction sa {};
  sa.sa_handler = noteStop;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool StopAsked() { return stopAsked != 0; }

Result<fs::path> OwnExe(const Source& src) {
  if (!src.exe.empty()) return src.exe;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("find the worker's executable: {}", ec.message()));
  // What the kernel says of a program file that is no longer at its path:
  // another worker of this program replaced it (an update of its own). A
  // second swap would keep the new program as the previous one.
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view text = exe.native(); text.ends_with(kDeleted)) {
    return Fail(Errorf("{} was replaced after this worker started (another worker of it updated it); this worker "
                       "runs the new program from its next start",
                       text.substr(0, text.size() - kDeleted.size())));
  }
  return exe;
}

int64_t OwnPid() { return getpid(); }

Error StartDetached(const fs::path& exe, const std::vector<std::string>& env) {
  std::vector<std::string> argv{PathToUTF8(exe)};
  for (auto& a : ownArgs()) argv.push_back(std::move(a));
  // The update's own variables never pass on; `env` sets what this start needs.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool ours = false;
    for (std::string_view name : {kTrialEnv, kWatchedEnv, kAfterEnv}) {
      ours = ours || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    }
    if (!ours) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  auto argp = argvOf(argv), envp = argvOf(envs);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argp[0], nullptr, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("start {}: {}", argv[0], std::strerror(rc));
  return {};
}

Error StartWatcher(const fs::path& previous, const fs::path& statePath) {
  return StartDetached(previous, {std::string(kTrialEnv) + "=" + PathToUTF8(statePath)});
}

// A process that has ended but not yet been reaped by its parent counts as
// gone: it holds nothing the new version needs.
bool Alive(int64_t pid) {
  if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return false;
  auto stat = ReadFileLimited(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return true;
  size_t paren = stat->rfind(") ");
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

void ForgetTrialEnv() { unsetenv(std::string(kTrialEnv).c_str()); }

Error Install(const State::Trial&, Duration) { return {}; }

std::unique_ptr<Started> Start(const State::Trial& t, const std::vector<std::string>& args) {
  auto words = commandOf(t, args);
  auto argv = argvOf(words);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    log::Printf("start version {0}: {1} / 無法啟動版本 {0}：{1}", t.Version, std::strerror(rc));
    return nullptr;
  }
  return std::make_unique<Child>(pid);
}

void StopOthers(const fs::path&) {}

void StartOthers() {}

Error Restore(const fs::path& exe) {
  if (auto err = RenameReplacing(PreviousOf(exe), exe)) return Error::New(err.message());
  return {};
}

int BecomePrevious(const State::Trial& t, const std::vector<std::string>& args) {
  auto words = commandOf(t, args);
  auto argv = argvOf(words);
  execv(argv[0], argv.data());
  log::Printf("start version {0}: {1} / 無法啟動版本 {0}：{1}", t.PreviousVersion, std::strerror(errno));
  return 1;
}

}  // namespace zent::update::trial

namespace zent::update {

std::optional<std::filesystem::path> ReplacedProgram() {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/proc/self/exe", ec).native();
  constexpr std::string_view kDeleted = " (deleted)";
  if (ec || !std::string_view(target).ends_with(kDeleted)) return std::nullopt;
  std::filesystem::path exe = target.substr(0, target.size() - kDeleted.size());
  // Only a program that is there again, in place of this one.
  if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

Result<UpdateLock> UpdateLock::Take(const std::filesystem::path& exe) {
  std::filesystem::path path = exe;
  path += ".update.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("update lock {}: {}", PathToUTF8(path), std::strerror(errno)));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    close(fd);
    if (why == EWOULDBLOCK) {
      return Fail(Errorf("another worker of {} is updating it (update lock {})", PathToUTF8(exe), PathToUTF8(path)));
    }
    return Fail(Errorf("update lock {}: {}", PathToUTF8(path), std::strerror(why)));
  }
  return UpdateLock(fd);
}

UpdateLock::~UpdateLock() {
  if (handle_ != kNone) close(static_cast<int>(handle_));
}

}  // namespace zent::update
