#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "autostart/autostart.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/memory.h"
#include "console/console.h"
#include "instance/instance.h"
#include "shutdown/shutdown.h"
#include "base/text.h"
#include "base/version.h"
#include "base/waitgroup.h"
#include "benchmark/benchmark.h"
#include "executor/executor.h"
#include "sandbox/sandbox.h"
#include "timeshare/timeshare.h"
#include "tray/tray.h"
#include "gpu/gpu.h"
#include "ownerwatch/ownerwatch.h"
#include "signer/signer.h"
#include "metrics/metrics.h"
#include "worker/board.h"
#include "worker/jobs.h"
#include "worker/onchain.h"
#include "worker/publicgood.h"
#include "worker/register.h"
#include "worker/services.h"
#include "worker/updates.h"
#include "worker/worker.h"

namespace zent::worker {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often the status board looks at the idle providers while they are
// configured (they do not say when their state changes): a miner that fails
// shows in the tray and in status.json within this time. Everything else
// the board shows is judged again the moment it changes.
constexpr Duration kStatusEvery = 2s;

Result<std::string> lockDir(std::string_view cardFolder) {
  auto dir = boot::IdentityDir(cardFolder);
  if (dir && !dir->empty()) return *dir;
  // Never the shared temporary folder, where another user could plant a
  // status record or take the lock's name first: the session's own runtime
  // folder (the user's alone), else no start.
  std::string runtime(TrimSpace(zent::LookupEnv("XDG_RUNTIME_DIR").value_or("")));
  if (!runtime.empty() && PathFromUTF8(runtime).is_absolute()) {
    fs::path place = PathFromUTF8(runtime) / "zent-gpu-worker";
    if (!cardFolder.empty()) place /= PathFromUTF8(cardFolder);
    return PathToUTF8(place);
  }
  return Fail(Errorf(
      "no private folder for the worker's lock and status ({}; $XDG_RUNTIME_DIR is not set either): set HOME / "
      "找不到存放工作機鎖與狀態的私人資料夾（{}；也沒有 $XDG_RUNTIME_DIR）：請設定 HOME",
      dir.error(), dir.error()));
}

std::string workerLogPath(const boot::Result& prep) {
  std::string v(TrimSpace(zent::LookupEnv("ZENT_LOG_FILE").value_or("")));
  if (!v.empty()) return ToLowerASCII(v) == "off" ? "" : v;
  return PathToUTF8(PathFromUTF8(prep.ConfigPath).parent_path() / "logs" / "worker.log");
}

void logPaths(const boot::Result& prep) {
  if (!prep.MigratedFrom.empty()) {
    log::Printf(
        "moved worker key from {0} to {1} (same address; the old file is kept) / "
        "已把工作機金鑰從 {0} 複製到 {1}（地址不變，舊檔保留）",
        prep.MigratedFrom, prep.KeyPath);
  }
  if (!prep.IgnoredKey.empty()) {
    log::Printf(
        "note: {0} holds a different key and is not used; this PC keeps the worker in {1} / "
        "注意：{0} 是另一把金鑰，未使用；本機沿用 {1}",
        prep.IgnoredKey, prep.KeyPath);
  }
  if (!prep.MigrationError.empty()) {
    log::Printf(
        "could not copy worker key {0} to the identity folder ({1}); it stays in use where it is / "
        "無法把工作機金鑰 {0} 複製到身分資料夾（{1}），繼續在原處使用",
        prep.KeyPath, prep.MigrationError);
  }
  log::Printf("{} {}", prep.CreatedKey ? "saved a new private key to" : "using private key", prep.KeyPath);
  log::Printf("{} {}", prep.CreatedConfig ? "saved config to" : "using config", prep.ConfigPath);
  // Kept, as before, but never silent: the owner would believe a misspelt
  // setting took effect.
  for (const auto& key : prep.UnknownKeys) {
    log::Printf("unknown key {0} in {1} is ignored / {1} 中的 {0} 不是已知設定，已忽略", Quote(key), prep.ConfigPath);
  }
}

std::string launchMode(bool fromAutostart) {
  if (fromAutostart) return "autostart";
  return hasConsole() ? "console" : "manual";
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(PathFromUTF8(path), ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory;
}

executor::Executor newExecutor(const config::Config& cfg) {
  executor::Jobs jobs;
  jobs.sandbox = sandbox::ParseMode(cfg.Jobs.Sandbox).value_or(sandbox::Mode::Auto);
  jobs.maxSeconds = std::chrono::seconds(cfg.Jobs.MaxSeconds);
  jobs.inputDirs = cfg.Jobs.InputDirs;
  jobs.tie = executor::Jobs::Tie::Yes;
  std::error_code ec;
  fs::path key = fs::absolute(PathFromUTF8(cfg.PrivateKeyPath), ec);
  if (!cfg.PrivateKeyPath.empty() && !ec) jobs.privateDirs = {PathToUTF8(key.parent_path())};
  return executor::New(cfg.LlamaCLIPath, cfg.ModelPath, cfg.BlenderPath, cfg.WorkDir, std::move(jobs));
}

std::vector<std::string> capabilities(const config::Config& cfg) { return newExecutor(cfg).Offered(); }

namespace {

// Says once how paid jobs are confined, and why a configured program is not
// offered; what the host withholds is a fact the owner should read, not a
// silence.
void logJobCage(const config::Config& cfg, const executor::Executor& exec) {
  for (const std::string& program : {cfg.LlamaCLIPath, cfg.BlenderPath}) {
    if (program.empty() || !fileExists(program)) continue;
    if (Error err = sandbox::CheckProgram(program)) {
      log::Printf("{0}; its jobs are not offered / 不接這類付費工作：{0}", err);
    }
  }
  std::string_view cage = exec.Cage();
  const std::string& missing = sandbox::Probe().missing;
  if (cage == "confined") {
    log::Print("paid jobs run confined: no network, only their own folder and their inputs / "
               "付費工作在隔離環境中執行：無網路，只能存取自己的資料夾與輸入檔");
  } else if (cage == "off") {
    log::Print("paid jobs run unconfined (jobs.sandbox: off) / 付費工作不隔離（jobs.sandbox: off）");
  } else if (cage == "refused") {
    log::Printf("jobs.sandbox is required but this machine cannot confine paid jobs ({0}); no paid work is offered / "
                "設定要求隔離付費工作，但本機無法做到（{0}），不接付費工作",
                missing);
  } else {
    log::Printf("paid jobs run {0}: {1} / 付費工作未完全隔離：{1}", cage, missing);
  }
}

}  // namespace

int listCards() {
  auto cards = gpu::ListCards();
  if (!cards) {
    log::Printf("{}", cards.error());
    return 1;
  }
  for (const gpu::Card& card : *cards) log::Out(gpu::CardLine(card) + "\n");
  return 0;
}

std::optional<gpu::Card> offeredCard() {
  auto cards = gpu::ListCards();
  if (!cards) return std::nullopt;
  std::vector<gpu::Card> named;
  for (const gpu::Card& c : *cards) {
    if (c.Index >= 0 || !c.UUID.empty()) named.push_back(c);
  }
  return gpu::Best(named);
}

std::string cardLockKey(const gpu::Card& card) {
  return card.UUID.empty() ? "index-" + std::to_string(card.Index) : ToLowerASCII(card.UUID);
}

Result<std::optional<gpu::Card>> chooseCard(boot::Options& opt) {
  std::string fromConfig;
  // A config.yaml that does not read names no card here: the start that
  // follows reports it, as it always has.
  auto wanted = boot::WantedCard(opt, &fromConfig);
  if (!wanted || wanted->empty()) return std::optional<gpu::Card>();
  auto cards = gpu::ListCards();
  auto card = gpu::PickCard(cards ? std::span<const gpu::Card>(*cards) : std::span<const gpu::Card>(), *wanted);
  if (!card) return Fail(card.error());
  opt.CardFolder = gpu::CardFolder(*card);
  if (!fromConfig.empty()) {
    opt.ConfigPath = fromConfig;
    opt.ConfigSet = true;
  }
  return std::optional<gpu::Card>(std::move(*card));
}

namespace {

// How long the exit sequence waits for a start-up step under way when a
// stop comes during start-up.
constexpr Duration StartupStepGrace = std::chrono::seconds(2);

// The registration service: registers until the coordinator accepts the
// worker, records that, then starts the on-chain registration and the
// heartbeats, and runs the benchmark.
void registrationService(const Context& ctx, Cells& cells, const std::shared_ptr<client::Client>& api,
                         const boot::Result& prep, const std::string& address, Tasks& tasks,
                         const std::function<bool()>& sampleFn, const std::function<void()>& onChain,
                         const std::function<void()>& benchmark, const std::shared_ptr<Board>& board,
                         const std::function<void(const Error&)>& beaten) {
  const config::Config& cfg = prep.Config;
  auto reg = [&](const Context& c) { return api->Register(c, cfg.GPUModel, cfg.VRAMMB, cfg.Driver); };
  auto waiting = [&board, &cells](const Error& err, Duration wait) {
    board->RegisterWaiting(err, wait);
    cells.changed->Notify();
    // A new version on trial: its watcher judges by this.
    reportRegistration(err);
  };
  if (!registerUntilAccepted(ctx, reg, registerBackoff, SleepCtx, waiting)) return;
  board->Registered();
  cells.registered.store(true);
  cells.changed->Notify();
  log::Print("worker registered with coordinator / 已向協調伺服器註冊");
  boot::Registration record{.Address = address,
                            .WorkerID = cfg.WorkerID,
                            .ServerEndpoint = cfg.ServerEndpoint,
                            .Version = std::string(RunningVersion()),
                            .RegisteredAt = ""};
  if (Error err = boot::SaveRegistration(prep.KeyPath, record)) log::Printf("save registration: {}", err);
  tasks.Go(onChain);
  tasks.Go([ctx, api, every = cfg.HeartbeatInterval(), sampleFn, beaten] {
    api->HeartbeatLoop(ctx, every, sampleFn, beaten);
  });
  benchmark();
}

// One start of the worker: what `run` builds, step by step in the start-up
// order, and keeps until the process ends. Values the services and the
// shutdown hooks use are shared with them, since those may outlive a step.
class Life {
 public:
  Life(const Context& parent, std::optional<gpu::Card> card) : card_(std::move(card)) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
    // A stop during start-up (a key or config read that blocks, say) ends
    // the process through the one exit sequence rather than waiting for
    // start-up to notice. Past start-up the same request is how run stops.
    stopGuard_ = ctx_.OnDone([] { std::thread([] { shutdown::Request("signal"); }).detach(); });
    // From the first step: a stop during start-up runs the same sequence
    // and the log still ends with how the worker ended.
    bindShutdown();
  }

  // Every way out of run releases the guard (a start-up error must keep its
  // exit code), gives standard error back to the logger, closes the log
  // file, then cancels the derived context, in that order.
  ~Life() {
    stopGuard_.Reset();
    if (closeLog_) {
      log::SetSink(nullptr);
      closeLog_();
    }
    cancel_();
  }

  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;

  // Configuration and key files, then the log file and the lines that say
  // where each came from.
  Error prepare(const boot::Options& opt) {
    auto prepared = boot::Prepare(opt);
    if (!prepared) return prepared.error();
    prep_ = std::make_shared<boot::Result>(std::move(*prepared));
    logPath_ = workerLogPath(*prep_);
    if (!logPath_.empty()) {
      closeLog_ = console::Setup(logPath_);
      log::Printf("worker {0} log: {1} (UTF-8) / 日誌檔：{1}（UTF-8）", RunningVersion(), logPath_);
    }
    if (card_) {
      log::Printf("this worker serves {0} alone (CUDA_VISIBLE_DEVICES={1}) / 本工作機只使用顯示卡 {0}（CUDA_VISIBLE_DEVICES={1}）",
                  gpu::CardNamed(*card_), card_->UUID.empty() ? std::to_string(card_->Index) : card_->UUID);
    }
    logPaths(*prep_);
    return {};
  }

  // The key, the worker id and the GPU fields: after this the configuration
  // is final.
  Error loadIdentity() {
    config::Config& cfg = prep_->Config;
    auto loaded = signer::Load(PathFromUTF8(cfg.PrivateKeyPath));
    if (!loaded) return Wrapf(loaded.error(), "init signer failed: {}", loaded.error());
    sig_ = std::make_shared<const signer::Signer>(std::move(*loaded));
    address_ = sig_->AddressHex();
    if (cfg.WorkerID.empty()) cfg.WorkerID = address_;
    if (card_) {
      gpu::Fill(cfg, [card = *card_] { return gpu::DetectCard(card); });
    } else {
      gpu::Fill(cfg);
    }
    log::Printf("worker {} address {} gpu {} {}MB", cfg.WorkerID, address_, cfg.GPUModel, cfg.VRAMMB);
    return {};
  }

  // The coordinator client with its first status record, and sign-in
  // autostart brought in line.
  void connect(const boot::Options& opt) {
    const config::Config& cfg = prep_->Config;
    // The client signs with `sig_` by reference: it keeps the signer alive.
    api_ = std::shared_ptr<client::Client>(client::New(cfg.ServerEndpoint, *sig_, cfg.WorkerID, client::Options{.caFile = cfg.Network.CAFile}).release(),
        [sig = sig_](client::Client* c) { delete c; });
    autoOn_ = syncAutostart(autostart::Sync)(cfg.Autostart);
    exec_ = std::make_shared<const executor::Executor>(newExecutor(cfg));
    logJobCage(cfg, *exec_);
    api_->SetStatus(client::Status{
        .GPUModel = cfg.GPUModel,
        .VRAMMB = cfg.VRAMMB,
        .Version = std::string(RunningVersion()),
        .Background = !hasConsole(),
        .Autostart = autoOn_,
        .Capabilities = exec_->Offered(),
        .GPUDetect = cfg.GPUDetect,
        .Driver = cfg.Driver,
        .LaunchMode = launchMode(opt.FromAutostart),
    });
    auto [en, zh] = runningNotice();
    log::Printf("{} / {}", en, zh);
    board_ = std::make_shared<Board>(Board::Fixed{.dir = PathFromUTF8(lockDir(opt.CardFolder).value_or("")),
                                                  .coordinator = cfg.ServerEndpoint,
                                                  .address = address_,
                                                  .gpuModel = cfg.GPUModel,
                                                  .vramMB = cfg.VRAMMB,
                                                  .version = std::string(kVersion),
                                                  .pid = currentPID(),
                                                  .jobsCage = std::string(exec_->Cage()),
                                                  .jobsCageNote = exec_->Cage() == "confined" || exec_->Cage() == "off"
                                                                      ? std::string()
                                                                      : sandbox::Probe().missing});
  }

  // The executor, the benchmark and the time-share, and the cells the
  // services, the tray and the shutdown hooks share.
  void buildPaidWork() {
    const config::Config& cfg = prep_->Config;
    bench_ = std::make_shared<const benchmark::Benchmark>(benchmark::New(*exec_));
    share_ = timeshare::New(cfg.SlotDuration(), cfg.TimeShare.LogPath, cfg.TimeShare.OwnerCmd);
    share_->OnSlotChange([changed = cells_->changed] { changed->Notify(); });
    cells_->autoOn.store(autoOn_);
  }

  // The sign-in entry belongs to the worker for the machine's best card. A
  // card's worker leaves it alone (it would start that worker, or remove
  // it): the owner starts each card's worker with its own Run value or
  // systemd unit.
  // `plain` for the worker of the machine's best card, which owns the
  // sign-in entry; a card's own worker leaves it alone.
  std::function<bool(bool)> syncAutostart(std::function<bool(bool)> plain) const {
    if (!card_) return plain;
    return [](bool) {
      log::Print("a worker for one card does not change the sign-in entry; start it with its own Run value or "
                 "zent-gpu-worker@ unit / 單卡工作機不變更登入自動啟動；請用它自己的 Run 值或 zent-gpu-worker@ 服務啟動");
      return false;
    };
  }

  void bindShutdown() {
    shutdown::Bind(cancel_, shutdown::Hooks{
                                .StopMiner =
                                    [cells = cells_](const Context& c) {
                                      if (auto mine = cells->mine.load()) mine->Shutdown(c);
                                    },
                                // Absent: the coordinator ends every child through the job.
                                .KillJobs = nullptr,
                                .Drain = [tasks = tasks_, cells = cells_, started = started_.first](
                                             const Context& limit) {
                                  // A stop during start-up: the step under way ends
                                  // (later ones are skipped) before the tasks it may
                                  // have started are waited for, so its lines come
                                  // before the last one. A step stuck on a blocking
                                  // read is left behind after a moment.
                                  started.WaitUntil(Clock::now() + StartupStepGrace);
                                  drain(*tasks, *cells, limit);
                                },
                                .FlushLog = console::Flush,
                                .RemoveIcon = tray::RemoveIcon,
                            });
  }

  void startTimeShare() { share_->Start(ctx_); }

  // Runs one start-up step unless a stop has come; false once one has.
  bool step(void (Life::*f)()) {
    if (ctx_.Done()) return false;
    (this->*f)();
    return true;
  }
  void startupOver() { started_.second(); }

  // The tray (a notification-area icon where the system has one) with the
  // callbacks that serve its actions.
  void startTray() {
    const config::Config& cfg = prep_->Config;
    tray_ = trayCallbacks(TrayDeps{
        .cells = cells_,
        .api = api_.get(),
        .logPath = logPath_,
        .syncAutostart = syncAutostart(autostart::Switch),
        // A card's own worker never holds the sign-in entry.
        .autostartOn = [card = card_.has_value()] { return !card && autostart::Enabled().value_or(false); },
        .background = [] { return !hasConsole(); },
        .requestExit = [](const std::string& reason) { shutdown::Request(reason); },
        .endSession = [](const std::string& reason) { shutdown::EndSession(reason); },
        // Asked for when the menu opens: judged at that moment.
        .reason = [board = board_, look = looker()] {
          board->Observe(look(), SaveWhen::Changed);
          return board->Sentence();
        },
    });
    if (card_) tray_.Card = gpu::CardLabel(*card_);
    tray::Start(ctx_, tray_, cfg.Network.EarningsURL);
    // Another start asks for this worker: its menu opens where there is a
    // notification area, and the log says so everywhere.
    instance::OnActivate([state = tray_.State, card = tray_.Card] {
      std::string on = card.empty() ? "" : " " + card;
      log::Printf("another start asked for this worker; it is already running (state {0}{1}) / "
                  "另一次啟動要求顯示本程式：它已在執行（狀態 {0}{1}）",
                  state(), on);
      tray::Activate();
    });
    // -retry from another start, where no tray may be: the tray's Retry.
    instance::OnRequest(instance::Request::Retry, [retry = tray_.OnRetry] {
      log::Print("another start asked this worker to retry its idle work / 另一次啟動要求本程式重新嘗試閒置工作");
      retry();
    });
  }

  // The idle providers start now, before and whatever the coordinator says.
  void openIdleProviders() {
    pg_ = startPublicGood(ctx_, prep_->Config, address_, [share = share_] { return share->InPlatformSlot(); });
    storeProviders(*cells_, pg_);
    fold_ = cells_->foldPtr.load();
    std::vector<status::ClosedProvider> closed;
    for (const auto& off : pg_.off) closed.push_back({off.en, off.zh, off.unpinned});
    board_->SetClosed(std::move(closed));
  }

  // One look at the worker for the status board. It also tells the GPU
  // watch whether idle work runs, which wakes that watch when idle work
  // starts.
  std::function<Observation()> looker() const {
    return [cells = cells_, share = share_] {
      Observation o = observe(*cells, share->InPlatformSlot(), share->SlotEnds());
      cells->idleWork->Set(idleWorkRuns(o));
      return o;
    };
  }

  // The status board's watch: the state and the reason judged again each
  // time something they depend on changes (Cells::changed), and when
  // nextStatusLook says; status.json rewritten when either changed. Its
  // first look writes the record at once.
  void startStatusWatch() {
    auto look = looker();
    uint64_t seen = cells_->changed->Seen();
    Observation first = look();
    board_->Observe(first, SaveWhen::Always);
    tasks_->Go([ctx = ctx_, board = board_, changed = cells_->changed, look, seen, due = nextStatusLook(first, kStatusEvery)]() mutable {
      while (changed->Wait(ctx, seen, due)) {
        seen = changed->Seen();
        Observation o = look();
        board->Observe(o, SaveWhen::Changed);
        due = nextStatusLook(o, kStatusEvery);
      }
    });
  }

  // GET /metrics, when the owner asked for it. A listener that cannot be
  // opened is said in the log; the worker goes on without it.
  void startMetrics() {
    const std::string& listen = prep_->Config.Metrics.Listen;
    if (listen.empty()) return;
    auto server = metrics::Server::Start(metrics::ServerOptions{
        .listen = listen, .render = [board = board_, look = looker()] {
          // A scrape sees the worker as it is at that moment.
          board->Observe(look(), SaveWhen::Changed);
          return metrics::Render(board->MetricsSample());
        }});
    if (!server) {
      log::Printf("metrics are off: {} / 指標服務未啟動：{}", server.error(), server.error());
      return;
    }
    metrics_ = std::move(*server);
    log::Printf("metrics: serving http://{}/metrics / 指標服務：http://{}/metrics", metrics_->Address(),
                metrics_->Address());
  }

  // The card the owner-use watch and the temperature cap sample: this
  // worker's own card, or none named (the card the worker offers).
  ownerwatch::CardRef watchedCard() const {
    ownerwatch::CardRef ref;
    if (!card_) return ref;
    ref.UUID = card_->UUID;
    if (card_->Index >= 0) ref.Index = static_cast<unsigned>(card_->Index);
    return ref;
  }

  bool takeUpTrial() const { return worker::takeUpTrial(*prep_); }

  // The registration service, then the job-loop service.
  void startServices() {
    watchOwnerUse(ctx_, prep_->Config, cells_, *tasks_, ownerwatch::Options{.card = watchedCard()});
    std::function<bool()> sampleFn = [cells = cells_, api = api_, share = share_] {
      return sample(*cells, *api, [&share] { return share->InPlatformSlot(); });
    };
    // Every heartbeat also rewrites status.json, whatever changed.
    std::function<void(const Error&)> beaten = [board = board_, cells = cells_, share = share_](const Error& err) {
      board->HeartbeatDone(err);
      board->Observe(observe(*cells, share->InPlatformSlot(), share->SlotEnds()), SaveWhen::Always);
    };
    std::function<void()> benchmarkFn = [ctx = ctx_, prep = prep_, api = api_, bench = bench_, fold = fold_,
                                         cells = cells_] {
      runBenchmark(ctx, prep->Config, *api, *bench, *fold, cells->executing, benchmarkLength(),
                   [cells] { cells->changed->Notify(); });
    };
    std::function<void()> onChainFn = [ctx = ctx_, prep = prep_, sig = sig_, ledger = deployedLedger(prep_->Config)] {
      keepRegistered(ctx, prep->Config, *sig, ledger);
    };
    tasks_->Go([ctx = ctx_, cells = cells_, api = api_, prep = prep_, address = address_, tasks = tasks_, sampleFn,
                onChainFn, benchmarkFn, board = board_, beaten] {
      registrationService(ctx, *cells, api, *prep, address, *tasks, sampleFn, onChainFn, benchmarkFn, board, beaten);
    });
    JobEvents events{
        .started = [board = board_](const client::Job& job) { board->JobStarted(job.ID, job.TaskType); },
        .ended = [board = board_](const client::Job& job, bool ok, double seconds) {
          board->JobEnded(job.TaskType, ok, seconds);
        },
        .busyChanged = [changed = cells_->changed] { changed->Notify(); },
        .readyChanged = cells_->changed};
    tasks_->Go([ctx = ctx_, cells = cells_, api = api_, exec = exec_, share = share_, fold = fold_,
                every = prep_->Config.PollInterval(), events] {
      // Each turn of the loop asks first: once an update holds it, the loop
      // says so and asks for no job until the hold ends.
      auto ready = [cells] {
        if (cells->updating.load()) {
          cells->held.store(true);
          return false;
        }
        return cells->registered.load();
      };
      runJobs(ctx, *api, *exec, *share, *fold, every, cells->executing, ready, events);
    });
    startUpdates();
  }

  // The daily look for a new release, unless the owner turned it off or
  // the deployment names no key that signs releases.
  void startUpdates() {
    const config::Config& cfg = prep_->Config;
    if (cfg.Update == config::UpdateMode::Off || cfg.Network.ReleaseKey.empty()) return;
    UpdateActions act{
        .mode = cfg.Update,
        .busy = [cells = cells_] { return cells->executing.load(); },
        .notice = [cells = cells_](const std::string& line) {
          cells->notice.store(std::make_shared<const std::string>(line));
        },
        // From a thread of its own: the exit sequence waits for this task.
        .exit = [] { std::thread([] { shutdown::Request("update"); }).detach(); },
        .hold =
            [cells = cells_](bool on) {
              cells->held.store(false);
              cells->updating.store(on);
              cells->changed->Notify();
            },
        .busyOrPolling = [cells = cells_] {
          return cells->executing.load() || (cells->updating.load() && !cells->held.load());
        },
    };
    tasks_->Go([ctx = ctx_, prep = prep_, act] { keepUpdated(ctx, updateSource(*prep), act); });
    // With `notify` too: a program replaced under this worker is the update
    // of another worker of it (a card's), and this one follows it.
    tasks_->Go([ctx = ctx_, act] { followProgramUpdates(ctx, act); });
  }

  // Until a stop: then the exit sequence ends the process, its last lines
  // in the log file.
  void waitForStop() {
    ctx_.Wait();
    shutdown::Request("signal");
  }

 private:
  // The services' part of the exit sequence: wait for them until the
  // sequence's limit (or the end of the Windows session), end the session's
  // tasks, and say how it went.
  static void drain(Tasks& tasks, Cells& cells, const Context& limit) {
    auto [bounded, release] = WithTimeout(limit, shutdown::Budget);
    bool allEnded = tasks.Wait(bounded);
    release();
    if (!allEnded) {
      log::Print("shutdown: workers still running / 關閉時仍有工作未結束");
    }
    // The cells live as long as the process: end the session's tasks here
    // rather than when its last handle goes.
    if (auto fold = cells.foldPtr.load()) fold->Close();
    // Likewise the Folding@home provider's start tasks.
    if (auto folder = cells.folderPtr.load()) folder->Close();
    log::Print("worker shutdown complete");
  }

  std::optional<gpu::Card> card_;
  // Ends once start-up has run its last step or stopped between two.
  std::pair<Context, CancelFunc> started_ = WithCancel(Background());
  Context ctx_;
  CancelFunc cancel_;
  Context::Registration stopGuard_;
  std::function<void()> closeLog_;
  std::shared_ptr<boot::Result> prep_;
  std::string logPath_;
  std::shared_ptr<const signer::Signer> sig_;
  std::string address_;
  std::shared_ptr<client::Client> api_;
  bool autoOn_ = false;
  std::shared_ptr<const executor::Executor> exec_;
  std::shared_ptr<const benchmark::Benchmark> bench_;
  std::shared_ptr<timeshare::TimeShare> share_;
  std::shared_ptr<Cells> cells_ = std::make_shared<Cells>();
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>(std::make_shared<WaitGroup>());
  TrayCallbacks tray_;
  PublicGood pg_;
  std::shared_ptr<fah::Session> fold_;
  std::shared_ptr<Board> board_;
  std::unique_ptr<metrics::Server> metrics_;
};

}  // namespace

Error run(const Context& parent, const boot::Options& opt, const std::optional<gpu::Card>& card) {
  Life life(parent, card);
  if (Error err = life.prepare(opt)) return err;
  // A new version on trial started by anyone but its watcher hands itself
  // over to one and ends; the previous version finishes what a crash left.
  if (life.takeUpTrial()) return {};
  if (Error err = life.loadIdentity()) return err;
  life.connect(opt);
  // Past a stop, nothing more starts: the exit sequence is under way.
  for (auto f : {&Life::buildPaidWork, &Life::startTimeShare, &Life::startTray, &Life::openIdleProviders,
                 &Life::startStatusWatch, &Life::startMetrics, &Life::startServices}) {
    if (!life.step(f)) break;
  }
  life.startupOver();
  life.waitForStop();
  return {};
}

namespace {

// `-status` and `-retry` (in any of the flag forms) ask something of the
// running worker rather than starting one: they are answered before the
// lock is looked at.
bool asksRunningWorker(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](std::string_view a) {
    while (a.starts_with('-')) a.remove_prefix(1);
    return a == "status" || a.starts_with("status=") || a == "retry" || a.starts_with("retry=");
  });
}

// `-retry`: the running worker clears the failure of its idle providers, as
// the tray's Retry does, where no tray is; exit 3 when no worker listens.
int retryCommand(const std::string& cardFolder) {
  auto place = lockDir(cardFolder);
  if (!place) {
    log::Printf("{}", place.error());
    return 3;
  }
  if (Error err = instance::Send(instance::Request::Retry, *place, cardFolder)) {
    log::Printf("no running worker took the retry ({}) / 沒有執行中的工作機接受重試（{}）", err, err);
    return 3;
  }
  log::Print("asked the running worker to retry its idle work / 已請執行中的工作機重新嘗試閒置工作");
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  KeepHeapCompact();
  // Started by an update to watch the new version: never a worker of its
  // own, and never taking the lock the new version needs.
  auto openLog = [](const std::string& path) { console::Setup(path); };
  if (auto code = update::WatchTrialIfAsked(args, trialWindow(), openLog)) return *code;
  if (auto code = setupCommand(args)) return *code;
  // Started by a worker of this program that another one's update replaced:
  // its end comes first (it holds the card's lock).
  update::WaitForPredecessor();
  // Flags that do not read are reported once the lock is held, as always.
  boot::Options chosen = boot::PeekFlags(args).value_or(boot::Options{});
  // Asked while workers run, to choose the next one's card: no lock.
  if (chosen.ListGPUs) {
    console::EnableUTF8();
    return listCards();
  }
  // The card decides which lock this start takes, so it is found first;
  // without one, nothing is asked of the GPU here.
  auto card = chooseCard(chosen);
  if (!card) {
    console::EnableUTF8();
    log::Printf("{}", card.error());
    return 1;
  }
  // Before any thread exists: every child from here on inherits it.
  if (*card) gpu::TieChildrenToCard(**card);
  // Only prints: it works beside a running worker, so it does not take the
  // lock that would merely wake that worker; with -gpu, in that card's
  // worker's folder.
  if (std::ranges::any_of(args, [](const std::string& a) { return a.find("check-update") != std::string::npos; })) {
    auto opt = boot::Parse(args);
    if (opt && opt->CheckUpdate) {
      opt->CardFolder = chosen.CardFolder;
      opt->ConfigPath = chosen.ConfigPath;
      opt->ConfigSet = chosen.ConfigSet;
      return checkUpdateCommand(*opt);
    }
  }
  if (asksRunningWorker(args)) {
    auto opt = boot::Parse(args);
    if (!opt) {
      if (Is(opt.error(), boot::ErrHelp)) return 0;
      log::Printf("flags: {}", opt.error());
      return 2;
    }
    if (opt->Status) {
      console::EnableUTF8();
      return statusCommand(opt->JSON, chosen.CardFolder);
    }
    if (opt->Retry) {
      console::EnableUTF8();
      return retryCommand(chosen.CardFolder);
    }
  }
  // Before the command line is read: a second start with any flags, -help
  // included, only wakes the first.
  auto place = lockDir(chosen.CardFolder);
  if (!place) {
    console::EnableUTF8();
    log::Printf("{}", place.error());
    return 1;
  }
  auto lock = instance::Acquire(*place, chosen.CardFolder);
  if (!lock) {
    if (Is(lock.error(), instance::ErrAlreadyRunning)) {
      instance::SignalFirst();
      return 0;
    }
    log::Printf("single-instance lock: {}", lock.error());
    return 1;
  }
  // The card this worker offers: its own, or for the plain worker the one
  // it would detect, whose children are tied to it as a card worker's are
  // (before any thread exists: they all inherit it).
  const std::optional<gpu::Card> offered = *card ? *card : offeredCard();
  if (offered && !*card) gpu::TieChildrenToCard(*offered);
  instance::OnActivate([] {
    // Until run has started the tray: the log says it.
    log::Print("another start asked for this worker; it is already running / 另一次啟動要求顯示本程式：它已在執行");
  });
  instance::WatchActivate();
  forgetStatus(chosen.CardFolder);
  console::EnableUTF8();

  auto opt = boot::Parse(args);
  if (!opt) {
    if (Is(opt.error(), boot::ErrHelp)) return 0;
    log::Printf("flags: {}", opt.error());
    if (Is(opt.error(), boot::ErrArguments)) {
      // A command word the worker does not have: show what it does have.
      log::Err(boot::UsageText());
      return 2;
    }
    return 1;
  }
  if (opt->Version) {
    log::Out(fmt::format("zent-gpu-worker {}\n", RunningVersion()));
    return 0;
  }
  opt->CardFolder = chosen.CardFolder;
  opt->ConfigPath = chosen.ConfigPath;
  opt->ConfigSet = chosen.ConfigSet;
  if (opt->CheckUpdate) return checkUpdateCommand(*opt);
  // One worker per card on this machine, whatever user runs it: a plain
  // worker and a card's own, or two users' workers, never share a card.
  std::optional<instance::Lock> cardLock;
  if (offered) {
    auto taken = instance::AcquireCard(cardLockKey(*offered));
    if (!taken && taken.error().As<instance::CardHeld>()) {
      log::Printf("{0} is in use by another ZENT GPU worker ({1}); this one does not start / "
                  "顯示卡 {0} 已由另一個 ZENT GPU 工作機使用（{1}）；本工作機不啟動",
                  gpu::CardNamed(*offered), taken.error());
      return 1;
    }
    if (!taken) {
      log::Printf("card lock: {} (other workers on this machine are not kept off the card)", taken.error());
    } else {
      cardLock.emplace(std::move(*taken));
    }
  }
  auto [stop, stopCancel] = WithCancel(Background());
  shutdown::InstallHandlers(stopCancel);
  // A setup run with Restart Manager closes this worker through its window
  // and starts it again afterwards with these flags.
  registerRestart(boot::RestartArgs(*opt));

  Error err = run(stop, *opt, *card);
  if (!err) return 0;
  if (Is(err, instance::ErrAlreadyRunning)) return 0;
  if (stop.Done()) {
    log::Printf("worker stopped: {}", err);
    return 0;
  }
  log::Printf("{}", err);
  return 1;
}

}  // namespace zent::worker
