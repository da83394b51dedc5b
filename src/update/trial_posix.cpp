// The watcher of a new version's first start, run by the previous
// executable (whose code is known to work) in a process of its own: the new
// version has kTrialWindow to register with the coordinator and
// kTrialStarts starts to do it in; otherwise the previous one takes its
// place again, for good.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "update/update.h"

extern char** environ;

namespace zent::update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr Duration kPoll = 200ms;
// How long the installing worker may take over its exit sequence.
constexpr Duration kInstallerExit = 60s;
// How long a new version that is being rolled back has to stop.
constexpr Duration kStopGrace = 10s;

// A process that has ended but not yet been reaped by its parent counts as
// gone: it holds nothing the new version needs.
bool alive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  auto stat = ReadFileLimited(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return true;
  size_t paren = stat->rfind(") ");
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

void waitGone(pid_t pid) {
  for (auto until = After(kInstallerExit); alive(pid) && Clock::now() < until;) SleepUntil(After(kPoll));
}

bool registered(const State::Trial& t) {
  auto text = ReadFileLimited(PathFromUTF8(t.Registration), 64 << 10);
  if (!text) return false;
  Json doc = Json::parse(*text, nullptr, false);
  return doc.is_object() && doc.contains("version") && doc["version"] == t.Version;
}

std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

pid_t start(const State::Trial& t, const std::vector<std::string>& args) {
  std::vector<std::string> words{t.Exe};
  words.insert(words.end(), args.begin(), args.end());
  auto argv = argvOf(words);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    log::Printf("start version {0}: {1} / 無法啟動版本 {0}：{1}", t.Version, std::strerror(rc));
    return 0;
  }
  log::Printf("started version {0} on trial (pid {1}) / 已試啟動版本 {0}（pid {1}）", t.Version, pid);
  return pid;
}

// Stops a new version that is being given up: politely, then for sure.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (auto until = After(kStopGrace); Clock::now() < until;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    SleepUntil(After(kPoll));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

enum class Outcome { Registered, Exited, TimedOut };

// Watches one start until it registers, exits, or the window closes.
Outcome watchStart(const State::Trial& t, pid_t pid, Clock::time_point windowEnd) {
  for (;;) {
    if (registered(t)) return Outcome::Registered;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return Outcome::Exited;
    if (Clock::now() >= windowEnd) return Outcome::TimedOut;
    SleepUntil(After(kPoll));
  }
}

// Gives the executable's place back to the previous version, marks the new
// one bad, and becomes the previous version.
int rollBack(const fs::path& statePath, State state, const std::vector<std::string>& args, std::string_view why) {
  const State::Trial t = *state.OnTrial;
  const fs::path exe = PathFromUTF8(t.Exe);
  if (auto err = RenameReplacing(PreviousOf(exe), exe)) {
    log::Printf("roll back to version {0}: {1} / 無法回復到版本 {0}：{1}", t.PreviousVersion, err.message());
    return 1;
  }
  if (!state.IsBad(t.Version)) state.Bad.push_back(t.Version);
  state.OnTrial.reset();
  if (Error err = SaveState(statePath, state)) log::Printf("{}", err);
  log::Printf("version {0} {1}; rolled back to version {2}, and version {0} is never tried again / "
              "版本 {0} 未能正常運作，已回復到版本 {2}，之後不再嘗試版本 {0}",
              t.Version, why, t.PreviousVersion);
  std::vector<std::string> words{t.Exe};
  words.insert(words.end(), args.begin(), args.end());
  auto argv = argvOf(words);
  execv(argv[0], argv.data());
  log::Printf("start version {0}: {1} / 無法啟動版本 {0}：{1}", t.PreviousVersion, std::strerror(errno));
  return 1;
}

int watch(const fs::path& statePath, const std::vector<std::string>& args, Duration window,
          const std::function<void(const std::string&)>& openLog) {
  auto state = LoadState(statePath);
  if (!state || !state->OnTrial) {
    log::Printf("update trial: {}", state ? Error::New("no trial recorded") : state.error());
    return 1;
  }
  const State::Trial& t = *state->OnTrial;
  if (!t.Log.empty()) openLog(t.Log);
  waitGone(static_cast<pid_t>(t.WaitPid));
  const auto begun = Clock::now();
  const auto windowEnd = AddSat(begun, window);
  for (int n = 1; n <= kTrialStarts; ++n) {
    pid_t pid = start(t, args);
    Outcome o = pid == 0 ? Outcome::Exited : watchStart(t, pid, windowEnd);
    if (o == Outcome::Registered) {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
      log::Printf("version {0} registered with the coordinator {1} after its start; the update is complete / "
                  "版本 {0} 已向協調伺服器註冊，更新完成",
                  t.Version, FormatDuration(took));
      State done = *state;
      done.OnTrial.reset();
      if (Error err = SaveState(statePath, done)) log::Printf("{}", err);
      return 0;
    }
    if (o == Outcome::TimedOut) {
      stop(pid);
      return rollBack(statePath, *state, args,
                      fmt::format("did not register within {} of its start", FormatDuration(window)));
    }
  }
  return rollBack(statePath, *state, args, fmt::format("exited {} times before registering", kTrialStarts));
}

}  // namespace

std::optional<int> WatchTrialIfAsked(const std::vector<std::string>& args, Duration window,
                                     const std::function<void(const std::string&)>& openLog) {
  const char* path = std::getenv(std::string(kTrialEnv).c_str());
  if (path == nullptr || *path == '\0') return std::nullopt;
  const fs::path statePath = PathFromUTF8(path);
  // The versions this process starts are ordinary workers.
  unsetenv(std::string(kTrialEnv).c_str());
  return watch(statePath, args, window, openLog);
}

}  // namespace zent::update
