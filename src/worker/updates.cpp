#include "worker/updates.h"

#include <fmt/ranges.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "client/client.h"
#include "deploy/deploy.h"
#include "worker/jobs.h"
#include "worker/worker.h"

namespace zent::worker {

namespace {

std::string availableLine(std::string_view version) {
  return fmt::format("Version {0} is available / 有新版本 {0}", version);
}

}  // namespace

update::Source updateSource(const boot::Result& prep) {
  const config::Config& cfg = prep.Config;
  const auto keyPath = PathFromUTF8(prep.KeyPath);
  return update::Source{.net = &cfg.Network,
                        .client = mirror::NewClient(cfg.Network),
                        .running = std::string(RunningVersion()),
                        .goos = std::string(deploy::HostOS()),
                        .statePath = update::StatePath(keyPath),
                        .registration = keyPath.parent_path() / "registration.json",
                        .logPath = workerLogPath(prep),
                        // This process's own executable.
                        .exe = {}};
}

void checkForUpdate(const Context& ctx, const update::Source& src, const UpdateActions& act) {
  auto offer = update::Check(ctx, src);
  if (!offer) {
    if (!ctx.Done()) log::Printf("update check: {}", offer.error());
    return;
  }
  if (!*offer) return;
  const std::string line = availableLine((*offer)->manifest.Version);
  log::Print(line);
  act.notice(line);
  if (act.mode != config::UpdateMode::Auto) return;
  update::Restart restart{.busy = act.busyOrPolling ? act.busyOrPolling : act.busy, .exit = act.exit, .hold = act.hold};
  if (Error err = update::Apply(ctx, src, **offer, restart)) {
    if (!ctx.Done()) log::Printf("{}", err);
  }
}

void keepUpdated(const Context& ctx, const update::Source& src, const UpdateActions& act) {
  const Duration offset = envSeconds("ZENT_UPDATE_OFFSET_SECONDS", update::RandomMinuteOfDay());
  update::Timer timer{.now = [] { return Clock::now(); }, .sleep = SleepCtx, .busy = act.busy};
  update::RunDaily(ctx, update::Daily(Clock::now(), offset), timer,
                   [&](const Context& c) { checkForUpdate(c, src, act); });
}

void followProgramUpdates(const Context& ctx, const UpdateActions& act) {
  const Duration every = envSeconds("ZENT_UPDATE_FOLLOW_SECONDS", std::chrono::minutes(1));
  while (SleepCtx(ctx, every)) {
    auto exe = update::ReplacedProgram();
    if (!exe) continue;
    if (update::RestartsManagedElsewhere(*exe)) {
      log::Printf("{0} was replaced; this worker runs the new program from its next start / "
                  "{0} 已更新；本工作機下次啟動時使用新程式",
                  PathToUTF8(*exe));
      return;
    }
    log::Printf("{0} was updated by another worker of it; this worker restarts on it once no paid job runs / "
                "{0} 已由同一程式的另一個工作機更新；沒有付費任務時本工作機改用新程式重新啟動",
                PathToUTF8(*exe));
    update::Restart restart{.busy = act.busyOrPolling ? act.busyOrPolling : act.busy, .exit = act.exit,
                            .hold = act.hold};
    if (Error err = update::RestartOnNewProgram(ctx, *exe, restart)) {
      if (!ctx.Done()) log::Printf("restart on {}: {}", PathToUTF8(*exe), err);
      continue;
    }
    return;
  }
}

int checkUpdateCommand(const boot::Options& opt) {
  auto prep = boot::Prepare(opt);
  if (!prep) {
    log::Printf("{}", prep.error());
    return 1;
  }
  update::Source src = updateSource(*prep);
  // It may run beside the worker, whose update state stays the worker's.
  src.remember = false;
  auto offer = update::Check(Background(), src);
  if (auto state = update::LoadVerdicts(src); state && !state->Bad.empty()) {
    log::Out(fmt::format("rolled back and never tried again: {0} / 已回復、不再嘗試的版本：{0}\n",
                         fmt::join(state->Bad, ", ")));
  }
  if (!offer) {
    log::Out(fmt::format("{}\n", offer.error()));
    return 1;
  }
  log::Out(*offer ? availableLine((*offer)->manifest.Version) + "\n"
                  : fmt::format("zent-gpu-worker {0} is up to date / 已是最新版本 {0}\n", RunningVersion()));
  return 0;
}

bool takeUpTrial(const boot::Result& prep) { return update::TakeUpTrial(updateSource(prep)); }

void reportRegistration(const Error& err) {
  const client::RegisterError* re = err.As<client::RegisterError>();
  // A refusal is an answer about this worker; anything else (no answer, a
  // time-out, the coordinator's own failure) says nothing about it.
  // Rate limits and the network's cap per address are about where the
  // worker runs, not what it is.
  const bool refused = re != nullptr && re->Rejected() && re->Status != 408 && re->Status != 429 &&
                       ToLowerASCII(re->Body).find("per ip") == std::string::npos;
  update::ReportRegistration(refused ? update::Registering::Refused : update::Registering::Unreachable,
                             err.Message());
}

Duration trialWindow() { return envSeconds("ZENT_UPDATE_TRIAL_SECONDS", update::kTrialWindow); }

}  // namespace zent::worker
