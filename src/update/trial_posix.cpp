// The trial's processes on Linux: the new version is already in the
// executable's place when the watcher starts (the installing worker swapped
// it), a rollback renames the previous one back, and the watcher then
// becomes the previous version by exec.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  bool Exited() override { return waitpid(pid_, nullptr, WNOHANG) == pid_; }

 protected:
  void askToStop() override { ::kill(pid_, SIGTERM); }
  void kill() override {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

}  // namespace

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
