// The watcher of a new version's first start, run by the previous
// executable (whose code is known to work) in a process of its own: the new
// version has kTrialWindow to register with the coordinator and
// kTrialStarts starts to do it in; otherwise the previous one takes its
// place again, for good.
#include "update/trial.h"

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace zent::update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using trial::kPoll;

// How long the installing worker may take over its exit sequence.
constexpr Duration kInstallerExit = 60s;

void waitGone(int64_t pid) {
  for (auto until = After(kInstallerExit); trial::Alive(pid) && Clock::now() < until;) SleepUntil(After(kPoll));
}

bool registered(const State::Trial& t) {
  auto text = ReadFileLimited(PathFromUTF8(t.Registration), 64 << 10);
  if (!text) return false;
  Json doc = Json::parse(*text, nullptr, false);
  return doc.is_object() && doc.contains("version") && doc["version"] == t.Version;
}

enum class Outcome { Registered, Exited, TimedOut };

// Watches one start until it registers, exits, or the window closes.
Outcome watchStart(const State::Trial& t, trial::Started& run, Clock::time_point windowEnd) {
  for (;;) {
    if (registered(t)) return Outcome::Registered;
    if (run.Exited()) return Outcome::Exited;
    if (Clock::now() >= windowEnd) return Outcome::TimedOut;
    SleepUntil(After(kPoll));
  }
}

// Gives the executable's place back to the previous version, marks the new
// one bad, and becomes the previous version.
int rollBack(const fs::path& statePath, State state, const std::vector<std::string>& args, std::string_view why) {
  const State::Trial t = *state.OnTrial;
  if (auto err = trial::Restore(PathFromUTF8(t.Exe))) {
    log::Printf("roll back to version {0}: {1} / 無法回復到版本 {0}：{1}", t.PreviousVersion, err.Message());
    return 1;
  }
  if (!state.IsBad(t.Version)) state.Bad.push_back(t.Version);
  state.OnTrial.reset();
  if (Error err = SaveState(statePath, state)) log::Printf("{}", err);
  log::Printf("version {0} {1}; rolled back to version {2}, and version {0} is never tried again / "
              "版本 {0} 未能正常運作，已回復到版本 {2}，之後不再嘗試版本 {0}",
              t.Version, why, t.PreviousVersion);
  return trial::BecomePrevious(t, args);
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
  waitGone(t.WaitPid);
  if (Error err = trial::Install(t, window)) {
    return rollBack(statePath, *state, args, fmt::format("could not be installed ({})", err.Message()));
  }
  const auto begun = Clock::now();
  const auto windowEnd = AddSat(begun, window);
  for (int n = 1; n <= kTrialStarts; ++n) {
    auto run = trial::Start(t, args);
    if (run) {
      log::Printf("started version {0} on trial (pid {1}) / 已試啟動版本 {0}（pid {1}）", t.Version, run->Pid());
    }
    Outcome o = run ? watchStart(t, *run, windowEnd) : Outcome::Exited;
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
      run->Stop();
      return rollBack(statePath, *state, args,
                      fmt::format("did not register within {} of its start", FormatDuration(window)));
    }
  }
  return rollBack(statePath, *state, args, fmt::format("exited {} times before registering", kTrialStarts));
}

}  // namespace

void trial::Started::Stop() {
  askToStop();
  for (auto until = After(kStopGrace); Clock::now() < until;) {
    if (Exited()) return;
    SleepUntil(After(kPoll));
  }
  kill();
}

std::optional<int> WatchTrialIfAsked(const std::vector<std::string>& args, Duration window,
                                     const std::function<void(const std::string&)>& openLog) {
  auto path = LookupEnv(kTrialEnv);
  if (!path || path->empty()) return std::nullopt;
  const fs::path statePath = PathFromUTF8(*path);
  trial::ForgetTrialEnv();
  return watch(statePath, args, window, openLog);
}

}  // namespace zent::update
