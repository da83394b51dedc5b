#include "worker/services.h"

#include <algorithm>

#include "base/log.h"

namespace zent::worker {

using namespace std::chrono_literals;

namespace {
bool working(std::string_view healthState) { return healthState == "running" || healthState == "starting"; }
}  // namespace

namespace {

// One reading of the idle providers and the state rule over it.
struct Reading {
  bool miningOn = false;
  int64_t hashrate = 0;
  std::string miningState = "off", miningError;
  std::string fahState = "off", fahError;
  std::string active;
  client::ActivityState activity;
};

Reading read(Cells& cells, bool platformSlot) {
  Reading r;
  if (auto mine = cells.mine.load()) {
    std::tie(r.miningOn, r.hashrate) = mine->Report();
    std::tie(r.miningState, r.miningError) = mine->Health();
  }
  if (auto folder = cells.folderPtr.load()) std::tie(r.fahState, r.fahError) = folder->Health();
  if (auto fold = cells.foldPtr.load()) r.active = fold->ActiveProvider();
  // The active provider speaks for the GPU only while it runs or is on its
  // way: one that failed, or was paused or never started, does no work.
  bool mining = r.miningOn || (r.active == "zent-mining" && working(r.miningState));
  bool folding = !r.miningOn && r.active == "fah" && working(r.fahState);
  r.activity = client::Activity(cells.executing.load(), platformSlot, mining, folding, cells.ownerUse.load());
  return r;
}

}  // namespace

bool sample(Cells& cells, client::Client& api, const std::function<bool()>& inPlatformSlot) {
  Reading r = read(cells, inPlatformSlot());
  api.SetRuntime(r.miningOn, r.hashrate, r.miningState, r.miningError, r.fahState, r.fahError);
  api.SetState(r.activity.state);
  cells.beatState.store(std::make_shared<const std::string>(r.activity.state));
  return r.activity.busy;
}

Observation observe(Cells& cells, bool platformSlot, std::optional<Clock::time_point> slotEnds) {
  Reading r = read(cells, platformSlot);
  Observation o;
  o.state = r.activity.state;
  o.executing = cells.executing.load();
  o.registered = cells.registered.load();
  o.platformSlot = platformSlot;
  o.slotEnds = slotEnds;
  CardHeat heat = cardHeat(*cells.gpuReadings);
  o.tooHot = heat.tooHot;
  o.temperatureC = heat.celsius;
  // The watch holds idle work for the owner's program or for heat alike;
  // only a named program makes it the owner's use.
  o.ownerUse = cells.ownerUse.load();
  if (auto program = cells.ownerProgram.load(); program && o.ownerUse) o.ownerProgram = *program;
  if (o.tooHot && o.ownerProgram.empty()) o.ownerUse = false;
  if (auto fold = cells.foldPtr.load()) o.pausedUntil = fold->Inspect().manualUntil;
  if (cells.mine.load()) {
    o.providers.push_back({"zent-mining", r.miningState, r.miningError, r.miningOn ? r.hashrate : 0});
  }
  if (cells.folderPtr.load()) o.providers.push_back({"fah", r.fahState, r.fahError, 0});
  o.active = r.active;
  return o;
}

bool idleWorkRuns(const Observation& o) {
  return std::ranges::any_of(o.providers, [](const status::ProviderView& p) { return working(p.state); });
}

Clock::time_point nextStatusLook(const Observation& o, Duration every) {
  if (!o.providers.empty()) return After(every);
  // The reason is judged in whole seconds: a look just past the end.
  if (o.pausedUntil && *o.pausedUntil > Clock::now()) return AddSat(*o.pausedUntil, 1s);
  return Clock::time_point::max();
}

TrayCallbacks trayCallbacks(TrayDeps d) {
  auto cells = d.cells;
  TrayCallbacks cb;
  cb.OnShutdown = [exit = d.requestExit](const std::string& reason) { exit(reason); };
  cb.OnQuit = [exit = d.requestExit] { exit("quit"); };
  cb.OnSessionEnd = d.endSession;
  cb.LogPath = [path = d.logPath] { return path; };
  cb.State = [cells] {
    auto s = cells->beatState.load();
    return s && !s->empty() ? *s : std::string("idle");
  };
  cb.Reason = d.reason;
  cb.OnPauseHour = [cells] {
    if (auto fold = cells->foldPtr.load()) fold->PauseFor(1h);
    cells->changed->Notify();
  };
  cb.OnResume = [cells] {
    if (auto fold = cells->foldPtr.load()) fold->ResumeManual();
    cells->changed->Notify();
  };
  cb.Autostart = [cells, live = d.autostartOn] {
    if (live) cells->autoOn.store(live());
    return cells->autoOn.load();
  };
  cb.Notice = [cells] { return *cells->notice.load(); };
  cb.OnToggleAutostart = [cells, api = d.api, sync = d.syncAutostart, background = d.background] {
    bool on = sync(!cells->autoOn.load());
    cells->autoOn.store(on);
    api->SetPresence(background(), on);
  };
  cb.OnRetry = [cells] {
    if (auto mine = cells->mine.load()) mine->Retry();
    if (auto folder = cells->folderPtr.load()) folder->Retry();
    cells->changed->Notify();
  };
  return cb;
}

Tasks::~Tasks() {
  std::lock_guard lock(mu_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // The last owner may be one of the tasks itself (a task that started
    // another holds the set): a thread cannot join itself.
    if (finished_ && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      t.detach();
    }
  }
}

void Tasks::Go(std::function<void()> fn) {
  wg_->Add(1);
  std::lock_guard lock(mu_);
  threads_.emplace_back([wg = wg_, fn = std::move(fn)] {
    fn();
    wg->Done();
  });
}

bool Tasks::WaitUntil(Clock::time_point until) { return finished(wg_->WaitUntil(until)); }

bool Tasks::Wait(const Context& limit) { return finished(wg_->Wait(limit)); }

bool Tasks::finished(bool done) {
  std::lock_guard lock(mu_);
  finished_ = done;
  return done;
}

}  // namespace zent::worker
