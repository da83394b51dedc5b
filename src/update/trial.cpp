// The watcher of a new version's first start, run by the previous
// executable (whose code is known to work) in a process of its own: the new
// version has kTrialWindow to register with the coordinator and
// kTrialStarts starts to do it in. A verdict against a release rests only
// on what the release did: an owner who stops it, or a coordinator that
// cannot be reached, says nothing about it.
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
  return doc.is_object() && doc.contains("version") && doc["version"].is_string() &&
         SameVersion(doc["version"].get<std::string>(), t.Version);
}

// Where the version on trial reports its registration attempts.
fs::path reportPath(const fs::path& statePath) { return statePath.parent_path() / "update-trial.report"; }

// The last report: its first line ("refused" or "unreachable"), the reason
// after it.
struct Report {
  std::optional<Registering> how;
  std::string why;
};

Report readReport(const fs::path& path) {
  auto text = ReadFileLimited(path, 4 << 10);
  if (!text) return {};
  std::string_view all = *text;
  std::string_view first = all.substr(0, all.find('\n'));
  std::string why(TrimSpace(all.substr(first.size())));
  if (first == "refused") return {Registering::Refused, why};
  if (first == "unreachable") return {Registering::Unreachable, why};
  return {};
}

enum class Outcome { Registered, Refused, ExitedOnItsOwn, Stopped, TimedOut };

// Watches one start until it registers, is refused, exits, is stopped, or
// the window closes. The window does not run while the last report says the
// coordinator cannot be reached.
Outcome watchStart(const State::Trial& t, trial::Started& run, Clock::time_point& windowEnd,
                   const fs::path& report) {
  auto last = Clock::now();
  for (;;) {
    if (registered(t)) return Outcome::Registered;
    if (trial::StopAsked()) return Outcome::Stopped;
    if (run.Exited()) return run.ExitedCleanly() ? Outcome::Stopped : Outcome::ExitedOnItsOwn;
    const Report r = readReport(report);
    if (r.how == Registering::Refused) return Outcome::Refused;
    const auto now = Clock::now();
    if (r.how == Registering::Unreachable) windowEnd = AddSat(windowEnd, now - last);
    last = now;
    if (now >= windowEnd) return Outcome::TimedOut;
    SleepUntil(After(kPoll));
  }
}

Error save(const fs::path& statePath, const State& state) {
  Error err = SaveState(statePath, state);
  if (err) log::Printf("{}", err);
  return err;
}

// Ends the rollback the trial records as decided: its bookkeeping, once the
// previous executable is in its place again. The log's line.
void finishRollback(const fs::path& statePath, State& state) {
  const State::Trial t = *state.OnTrial;
  const int64_t now = UnixNow();
  int count = RecordRollback(state, t.Version, t.Decided, now);
  // The program's verdicts count the tries of all its workers (one per
  // card), and this worker's own record learns them.
  if (auto program = RecordProgramRollback(PathFromUTF8(t.Exe), t.Version, t.Decided, now)) {
    state = WithProgramVerdicts(std::move(state), *program);
    if (const State::Retry* r = state.RetryOf(t.Version)) count = r->Count;
  }
  state.OnTrial.reset();
  save(statePath, state);
  if (state.IsBad(t.Version)) {
    log::Printf("version {0} {1}; rolled back to version {2}, and version {0} is never tried again / "
                "版本 {0} 未能正常運作，已回復到版本 {2}，之後不再嘗試版本 {0}",
                t.Version, t.Why, t.PreviousVersion);
  } else {
    log::Printf("version {0} {1}; rolled back to version {2}; the reason may lie with this computer, so version {0} "
                "is tried again later ({3} of {4}) / 版本 {0} 未能完成更新，已回復到版本 {2}；原因可能在本機，"
                "之後會再試（第 {3} 次，共 {4} 次）",
                t.Version, t.Why, t.PreviousVersion, count, kLocalRetries);
  }
}

// Records the verdict, gives the executable's place back to the previous
// version, finishes the bookkeeping, and becomes the previous version.
int rollBack(const fs::path& statePath, State state, const std::vector<std::string>& args, State::Verdict verdict,
             std::string why) {
  state.OnTrial->Decided = verdict;
  state.OnTrial->Why = std::move(why);
  // Recorded first: a start after a crash from here on finishes the rollback.
  save(statePath, state);
  const State::Trial t = *state.OnTrial;
  // Other workers of the program may run the new version by now (Windows).
  trial::StopOthers(PathFromUTF8(t.Exe));
  if (auto err = trial::Restore(PathFromUTF8(t.Exe))) {
    log::Printf("roll back to version {0}: {1} / 無法回復到版本 {0}：{1}", t.PreviousVersion, err.Message());
    trial::SetWatchedEnv({});
    trial::StartOthers();
    return 1;
  }
  finishRollback(statePath, state);
  trial::SetWatchedEnv({});
  trial::StartOthers();
  return trial::BecomePrevious(t, args);
}

int watch(const fs::path& statePath, const std::vector<std::string>& args, Duration window,
          const std::function<void(const std::string&)>& openLog) {
  auto loaded = LoadState(statePath);
  if (!loaded || !loaded->OnTrial) {
    log::Printf("update trial: {}", loaded ? Error::New("no trial recorded") : loaded.error());
    return 1;
  }
  State state = std::move(*loaded);
  State::Trial& t = *state.OnTrial;
  if (!t.Log.empty()) openLog(t.Log);
  trial::WatchForStop();
  waitGone(t.WaitPid);
  // No other worker of the program updates it while this trial runs.
  auto lock = UpdateLock::Take(PathFromUTF8(t.Exe));
  if (!lock) log::Printf("update trial: {}", lock.error());
  // A rollback decided before a crash: only its end is left.
  if (t.Decided != State::Verdict::None) return rollBack(statePath, state, args, t.Decided, t.Why);
  if (!t.Setup.empty()) {
    // The setup replaces the program, which no worker may be running: the
    // other workers of this user that run it go first (the rollback starts
    // them again where the setup fails). The setup waited in a folder of
    // the user's: it is checked once they have gone, just before it runs.
    trial::StopOthers(PathFromUTF8(t.Exe));
    Error err = trial::VerifySetup(t);
    if (err) {
      std::error_code ec;
      fs::remove(PathFromUTF8(t.Setup), ec);
    } else {
      err = trial::Install(t, window);
    }
    if (err) {
      return rollBack(statePath, state, args, State::Verdict::Retry,
                      fmt::format("could not be installed ({})", err.Message()));
    }
    // Installed: a later watch of this trial starts it as it is.
    t.Setup.clear();
    save(statePath, state);
    trial::StartOthers();
  }
  const fs::path report = reportPath(statePath);
  trial::SetWatchedEnv(PathToUTF8(report));
  const auto begun = Clock::now();
  auto windowEnd = AddSat(begun, window);
  while (t.Exits < kTrialStarts) {
    std::error_code ec;
    fs::remove(report, ec);
    auto run = trial::Start(t, args);
    if (run) {
      log::Printf("started version {0} on trial (pid {1}) / 已試啟動版本 {0}（pid {1}）", t.Version, run->Pid());
    }
    const Outcome o = run ? watchStart(t, *run, windowEnd, report) : Outcome::ExitedOnItsOwn;
    switch (o) {
      case Outcome::Registered: {
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
        const std::string version = t.Version;
        state.OnTrial.reset();
        state.Retries.erase(version);
        save(statePath, state);
        log::Printf("version {0} registered with the coordinator {1} after its start; the update is complete / "
                    "版本 {0} 已向協調伺服器註冊，更新完成",
                    version, FormatDuration(took));
        return 0;
      }
      case Outcome::Stopped:
        // The owner's stop ends the watch, not the trial: nothing starts the
        // release again, and its next start is watched again.
        if (trial::StopAsked() && !run->Exited()) run->Stop();
        t.WaitPid = 0;
        save(statePath, state);
        log::Printf("version {0} was stopped before it registered; it is not judged, and its next start is "
                    "watched again / 版本 {0} 在註冊前被停止，不列入評斷；下次啟動時繼續試用",
                    t.Version);
        return 0;
      case Outcome::Refused: {
        run->Stop();
        const Report r = readReport(report);
        return rollBack(statePath, state, args, State::Verdict::Bad,
                        fmt::format("was refused by the coordinator ({})", r.why));
      }
      case Outcome::TimedOut:
        run->Stop();
        return rollBack(statePath, state, args, State::Verdict::Retry,
                        fmt::format("did not register within {} of its start", FormatDuration(window)));
      case Outcome::ExitedOnItsOwn:
        t.Exits += 1;
        save(statePath, state);
        break;
    }
  }
  return rollBack(statePath, state, args, State::Verdict::Bad,
                  fmt::format("exited {} times before registering", kTrialStarts));
}

}  // namespace

Error trial::VerifySetup(const State::Trial& t) {
  if (t.SetupSHA256.empty()) return {};
  auto sum = FileSHA256(PathFromUTF8(t.Setup));
  if (!sum) return Errorf("its setup program cannot be read ({})", sum.error());
  if (*sum != t.SetupSHA256) {
    return Errorf("its setup program changed after its download (SHA-256 {} instead of {})", *sum, t.SetupSHA256);
  }
  return {};
}

void trial::Started::Stop() {
  askToStop();
  for (auto until = After(kStopGrace); Clock::now() < until;) {
    if (Exited()) return;
    SleepUntil(After(kPoll));
  }
  kill();
}

void ReportRegistration(Registering how, std::string_view why) {
  auto path = LookupEnv(kWatchedEnv);
  if (!path || path->empty()) return;
  const std::string text = fmt::format("{}\n{}\n", how == Registering::Refused ? "refused" : "unreachable", why);
  WriteOptions owner;
  owner.mode = fs::perms(0600);
  if (Error err = WriteFileAtomically(PathFromUTF8(*path), text, owner)) log::Printf("update trial: {}", err);
}

bool TakeUpTrial(const Source& src) {
  // A start by the watcher itself, which watches it already.
  if (auto watched = LookupEnv(kWatchedEnv); watched && !watched->empty()) return false;
  auto loaded = LoadState(src.statePath);
  if (!loaded || !loaded->OnTrial) return false;
  State state = std::move(*loaded);
  const State::Trial& t = *state.OnTrial;
  auto exe = trial::OwnExe(src);
  if (!exe) return false;
  std::error_code ec;
  const fs::path trialExe = PathFromUTF8(t.Exe);
  if (!fs::equivalent(*exe, trialExe, ec) && trialExe.lexically_normal() != exe->lexically_normal()) return false;

  if (SameVersion(src.running, t.Version)) {
    const fs::path previous = PreviousOf(trialExe);
    if (!fs::exists(previous, ec)) {
      log::Printf("version {0} is on trial but {1} is gone: nothing can watch it, and it runs as it is / "
                  "版本 {0} 仍在試用，但 {1} 已不在，無法監看，照常執行",
                  t.Version, PathToUTF8(previous));
      state.OnTrial.reset();
      save(src.statePath, state);
      return false;
    }
    state.OnTrial->WaitPid = trial::OwnPid();
    if (save(src.statePath, state)) return false;
    if (Error err = trial::StartWatcher(previous, src.statePath)) {
      log::Printf("version {0} is on trial, but its watcher did not start ({1}); it runs unwatched / "
                  "版本 {0} 仍在試用，但監看程式未能啟動（{1}），照常執行",
                  t.Version, err);
      return false;
    }
    log::Printf("version {0} is on trial: version {1} watches this start / 版本 {0} 仍在試用：由版本 {1} 監看這次啟動",
                t.Version, t.PreviousVersion);
    return true;
  }
  if (SameVersion(src.running, t.PreviousVersion)) {
    // The worker that installs it, or its watcher, is still at work.
    if (trial::Alive(t.WaitPid) && t.WaitPid != trial::OwnPid()) return false;
    if (t.Decided != State::Verdict::None) {
      // The previous executable is back in place; only the bookkeeping of
      // the rollback was lost.
      finishRollback(src.statePath, state);
      return false;
    }
    log::Printf("the update to version {0} was interrupted before it took effect; version {1} runs, and version {0} "
                "is looked at again at the next check / 更新到版本 {0} 在生效前中斷；版本 {1} 照常執行，下次檢查時再看",
                t.Version, t.PreviousVersion);
  }
  // A trial of versions this one is neither of: left by another program.
  state.OnTrial.reset();
  save(src.statePath, state);
  return false;
}

Error RestartOnNewProgram(const Context& ctx, const fs::path& exe, const Restart& restart) {
  if (Error err = restart.WaitOutPaidJob(ctx)) return err;
  if (Error err = trial::StartDetached(exe, {fmt::format("{}={}", kAfterEnv, trial::OwnPid())})) {
    restart.Resume();
    return err;
  }
  restart.exit();
  return {};
}

void WaitForPredecessor() {
  auto pid = LookupEnv(kAfterEnv);
  if (!pid || pid->empty()) return;
  trial::SetEnv(kAfterEnv, {});
  int64_t n = 0;
  for (char c : *pid) {
    if (c < '0' || c > '9' || n > (int64_t(1) << 40)) return;
    n = n * 10 + (c - '0');
  }
  waitGone(n);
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
