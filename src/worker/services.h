// What runs once start-up is done: the registration service, the state
// sampled before every heartbeat, and the tray's callbacks, over the cells
// that run shares with every thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/changes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/waitgroup.h"
#include "client/client.h"
#include "fah/session.h"
#include "ownerwatch/ownerwatch.h"
#include "tray/tray.h"
#include "worker/board.h"

namespace zent::worker {

// What the worker asks of the miner provider.
class MinerView {
 public:
  virtual ~MinerView() = default;
  // (mining, hash rate in H/s)
  virtual std::pair<bool, int64_t> Report() = 0;
  // (state word, last error)
  virtual std::pair<std::string, std::string> Health() = 0;
  virtual void Retry() = 0;
  // Stops the miner within the context's time.
  virtual void Shutdown(const Context& ctx) = 0;
};

// What the worker asks of the Folding@home provider.
class FolderView {
 public:
  virtual ~FolderView() = default;
  virtual std::pair<std::string, std::string> Health() = 0;
  virtual void Retry() = 0;
  // Ends the provider's own tasks at shutdown.
  virtual void Close() {}
};

// The values run shares with its tasks and the tray. Each is read or
// replaced whole; the providers are stored once and may be read empty by an
// early tray callback or shutdown hook.
struct Cells {
  // Raised after a change of anything the status board shows or the job
  // loop waits for (a job or the benchmark, the registration, an update's
  // hold, the slot, owner use, the owner's pause and retry): the status
  // watch and the job loop wait on it instead of looking on a timer.
  const std::shared_ptr<Changes> changed = std::make_shared<Changes>();
  std::atomic<bool> executing{false};
  // The owner's own programs use the GPU, or the card is over the
  // temperature cap (the GPU watch says so).
  std::atomic<bool> ownerUse{false};
  // The GPU watch's last temperature and whether the cap holds idle work.
  const std::shared_ptr<ownerwatch::Readings> gpuReadings = std::make_shared<ownerwatch::Readings>();
  // Whether an idle provider runs, as the status watch last judged it; the
  // GPU watch samples often only while one does.
  const std::shared_ptr<ownerwatch::IdleWork> idleWork = std::make_shared<ownerwatch::IdleWork>();
  // The program the owner-use watch named, while ownerUse holds.
  std::atomic<std::shared_ptr<const std::string>> ownerProgram;
  std::atomic<std::shared_ptr<const std::string>> beatState{std::make_shared<const std::string>("idle")};
  std::atomic<std::shared_ptr<MinerView>> mine;
  std::atomic<std::shared_ptr<fah::Session>> foldPtr;
  std::atomic<std::shared_ptr<FolderView>> folderPtr;
  std::atomic<bool> autoOn{false};
  std::atomic<bool> registered{false};
  // An update holds the job loop before it replaces the program: no new
  // job is asked for while `updating`; `held` says the loop has seen it
  // between two jobs, so none is on its way.
  std::atomic<bool> updating{false};
  std::atomic<bool> held{false};
  // A line the tray shows below the state (a new version, say); empty for
  // none.
  std::atomic<std::shared_ptr<const std::string>> notice{std::make_shared<const std::string>()};
};

// Samples what the GPU does into the client's status record and beatState;
// returns Busy. `inPlatformSlot` is the time-share's mode test.
bool sample(Cells& cells, client::Client& api, const std::function<bool()>& inPlatformSlot);

// What the status board judges: the same reading of the providers and the
// state rule as `sample`, with what holds the worker back besides. It
// changes nothing the heartbeat reports.
Observation observe(Cells& cells, bool platformSlot, std::optional<Clock::time_point> slotEnds);
// Whether an idle provider in `o` runs on the GPU or is starting to.
bool idleWorkRuns(const Observation& o);
// When the status watch must look again without a change raised on
// Cells::changed, after judging `o`: every `every` while idle providers are
// configured (they and the GPU watch do not say when their state changes),
// else when the owner's pause in `o` runs out, else never.
Clock::time_point nextStatusLook(const Observation& o, Duration every);

// The nine callbacks the tray calls.
using TrayCallbacks = tray::Config;

struct TrayDeps {
  std::shared_ptr<Cells> cells;
  client::Client* api = nullptr;
  std::string logPath;
  // The owner's switch: brings sign-in autostart in line with the wanted
  // value; returns what the system holds afterwards.
  std::function<bool(bool)> syncAutostart;
  // Whether the system starts the worker at sign-in now: the owner may
  // switch it in the system's own settings meanwhile. Absent: the state the
  // last change left.
  std::function<bool()> autostartOn;
  std::function<bool()> background;
  // Ends the process (the shutdown coordinator's exit sequence).
  std::function<void(const std::string&)> requestExit;
  // The same, hurried, for the end of the Windows session: returns once the
  // children are ended and the log is closed.
  std::function<void(const std::string&)> endSession;
  // The reason's sentence beside the state; absent: none shown.
  std::function<std::string()> reason{};
};

TrayCallbacks trayCallbacks(TrayDeps deps);

// Background tasks counted in a wait group. Tasks still running when their
// owner gives up waiting are let go (the process is ending); they own what
// they use through shared pointers.
class Tasks {
 public:
  explicit Tasks(std::shared_ptr<WaitGroup> wg) : wg_(std::move(wg)) {}
  ~Tasks();
  void Go(std::function<void()> fn);
  // Waits until every task ended or `until` passed; true when all ended.
  bool WaitUntil(Clock::time_point until);
  // True when every task finished before `limit` ended.
  bool Wait(const Context& limit);

 private:
  // Notes the outcome of a wait: only tasks known to have finished are
  // joined.
  bool finished(bool done);

  std::shared_ptr<WaitGroup> wg_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  bool finished_ = false;
};

}  // namespace zent::worker
