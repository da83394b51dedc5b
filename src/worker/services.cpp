#include "worker/services.h"

#include "base/log.h"

namespace zent::worker {

using namespace std::chrono_literals;

namespace {
bool working(std::string_view healthState) { return healthState == "running" || healthState == "starting"; }
}  // namespace

bool sample(Cells& cells, client::Client& api, const std::function<bool()>& inPlatformSlot) {
  bool miningOn = false;
  int64_t hashrate = 0;
  std::string miningState = "off", miningError;
  if (auto mine = cells.mine.load()) {
    std::tie(miningOn, hashrate) = mine->Report();
    std::tie(miningState, miningError) = mine->Health();
  }
  std::string fahState = "off", fahError;
  if (auto folder = cells.folderPtr.load()) std::tie(fahState, fahError) = folder->Health();
  api.SetRuntime(miningOn, hashrate, miningState, miningError, fahState, fahError);

  std::string active;
  if (auto fold = cells.foldPtr.load()) active = fold->ActiveProvider();
  // The active provider speaks for the GPU only while it runs or is on its
  // way: one that failed, or was paused or never started, does no work.
  bool mining = miningOn || (active == "zent-mining" && working(miningState));
  bool folding = !miningOn && active == "fah" && working(fahState);
  auto [busy, state] =
      client::Activity(cells.executing.load(), inPlatformSlot(), mining, folding, cells.ownerUse.load());
  api.SetState(state);
  cells.beatState.store(std::make_shared<const std::string>(state));
  return busy;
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
  cb.OnPauseHour = [cells] {
    if (auto fold = cells->foldPtr.load()) fold->PauseFor(1h);
  };
  cb.OnResume = [cells] {
    if (auto fold = cells->foldPtr.load()) fold->ResumeManual();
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
