#include <cstdlib>
#include <filesystem>
#include <thread>

#include "autostart/autostart.h"
#include "base/log.h"
#include "console/console.h"
#include "instance/instance.h"
#include "shutdown/shutdown.h"
#include "base/text.h"
#include "base/version.h"
#include "base/waitgroup.h"
#include "benchmark/benchmark.h"
#include "executor/executor.h"
#include "timeshare/timeshare.h"
#include "tray/tray.h"
#include "gpu/gpu.h"
#include "signer/signer.h"
#include "worker/jobs.h"
#include "worker/onchain.h"
#include "worker/publicgood.h"
#include "worker/register.h"
#include "worker/services.h"
#include "worker/worker.h"

namespace zent::worker {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string lockDir() {
  auto dir = boot::IdentityDir();
  if (dir && !dir->empty()) return *dir;
  std::error_code ec;
  return fs::temp_directory_path(ec).string();
}

std::string workerLogPath(const boot::Result& prep) {
  const char* env = std::getenv("ZENT_LOG_FILE");
  std::string v = env ? std::string(TrimSpace(env)) : "";
  if (!v.empty()) return ToLowerASCII(v) == "off" ? "" : v;
  return (fs::path(prep.ConfigPath).parent_path() / "logs" / "worker.log").string();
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
  log::Printf("{} {}", prep.CreatedKey ? "saved a new private key to" : "using private key", prep.KeyPath);
  log::Printf("{} {}", prep.CreatedConfig ? "saved config to" : "using config", prep.ConfigPath);
}

std::string launchMode(bool fromAutostart) {
  if (fromAutostart) return "autostart";
  return hasConsole() ? "console" : "manual";
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory;
}

std::vector<std::string> capabilities(const config::Config& cfg) {
  std::vector<std::string> caps;
  if (!cfg.LlamaCLIPath.empty() && !cfg.ModelPath.empty() && fileExists(cfg.LlamaCLIPath) &&
      fileExists(cfg.ModelPath)) {
    caps.emplace_back("llama_cpp");
  }
  if (!cfg.BlenderPath.empty() && fileExists(cfg.BlenderPath)) caps.emplace_back("blender_render");
  return caps;
}

namespace {

// The registration service: registers until the coordinator accepts the
// worker, records that, then starts the on-chain registration and the
// heartbeats.
void registrationService(const Context& ctx, const std::shared_ptr<Cells>& cells,
                         const std::shared_ptr<client::Client>& api,
                         const config::Config& cfg, const boot::Result& prep, const std::string& address,
                         const std::shared_ptr<Tasks>& tasks, const std::function<bool()>& sampleFn,
                         const std::function<void()>& onChain, const std::function<void()>& benchmark) {
  auto reg = [&](const Context& c) { return api->Register(c, cfg.GPUModel, cfg.VRAMMB, cfg.Driver); };
  if (!registerUntilAccepted(ctx, reg, registerBackoff, SleepCtx)) return;
  cells->registered.store(true);
  log::Print("worker registered with coordinator / 已向協調伺服器註冊");
  boot::Registration record{.Address = address,
                            .WorkerID = cfg.WorkerID,
                            .ServerEndpoint = cfg.ServerEndpoint,
                            .Version = std::string(kVersion),
                            .RegisteredAt = ""};
  if (Error err = boot::SaveRegistration(prep.KeyPath, record)) log::Printf("save registration: {}", err);
  tasks->Go(onChain);
  tasks->Go([ctx, api, every = cfg.HeartbeatInterval(), sampleFn] { api->HeartbeatLoop(ctx, every, sampleFn); });
  benchmark();
}

}  // namespace

Error run(const Context& parent, const boot::Options& opt) {
  auto [ctx, cancel] = WithCancel(parent);
  // Every way out of run gives standard error back to the logger, closes the
  // log file, then cancels the derived context, in that order.
  std::function<void()> closeLog;
  struct CleanUp {
    std::function<void()>& closeLog;
    CancelFunc& cancel;
    ~CleanUp() {
      if (closeLog) {
        log::SetSink(nullptr);
        closeLog();
      }
      cancel();
    }
  } cleanUp{closeLog, cancel};

  auto prepared = boot::Prepare(opt);
  if (!prepared) return prepared.error();
  // Shared with the services, which may outlive run by a little when they
  // overrun the stop deadline.
  auto prep = std::make_shared<boot::Result>(std::move(*prepared));
  config::Config& cfg = prep->Config;

  const std::string logPath = workerLogPath(*prep);
  if (!logPath.empty()) {
    closeLog = console::Setup(logPath);
    log::Printf("worker {0} log: {1} (UTF-8) / 日誌檔：{1}（UTF-8）", kVersion, logPath);
  }

  logPaths(*prep);

  auto loaded = signer::Load(cfg.PrivateKeyPath);
  if (!loaded) return Wrapf(loaded.error(), "init signer failed: {}", loaded.error());
  auto sig = std::make_shared<const signer::Signer>(std::move(*loaded));
  const std::string address = sig->AddressHex();
  if (cfg.WorkerID.empty()) cfg.WorkerID = address;

  gpu::Fill(cfg);

  log::Printf("worker {} address {} gpu {} {}MB", cfg.WorkerID, address, cfg.GPUModel, cfg.VRAMMB);

  // The client signs with `sig` by reference: it keeps the signer alive.
  std::shared_ptr<client::Client> api(
      client::New(cfg.ServerEndpoint, *sig, cfg.WorkerID, client::Options{.caFile = cfg.Network.CAFile}).release(),
      [sig](client::Client* c) { delete c; });

  const bool autoOn = autostart::Sync(cfg.Autostart);

  const bool background = !hasConsole();
  api->SetStatus(client::Status{
      .GPUModel = cfg.GPUModel,
      .VRAMMB = cfg.VRAMMB,
      .Version = std::string(kVersion),
      .Background = background,
      .Autostart = autoOn,
      .Capabilities = capabilities(cfg),
      .GPUDetect = cfg.GPUDetect,
      .Driver = cfg.Driver,
      .LaunchMode = launchMode(opt.FromAutostart),
  });

  log::Printf("{} / {}", "Running in the background with a taskbar icon", "在背景執行，圖示在工作列");

  auto exec = std::make_shared<const executor::Executor>(
      executor::New(cfg.LlamaCLIPath, cfg.ModelPath, cfg.BlenderPath, cfg.WorkDir));
  auto bench = std::make_shared<const benchmark::Benchmark>(benchmark::New(*exec));
  std::shared_ptr<timeshare::TimeShare> share =
      timeshare::New(cfg.SlotDuration(), cfg.TimeShare.LogPath, cfg.TimeShare.OwnerCmd);

  auto cells = std::make_shared<Cells>();
  cells->autoOn.store(autoOn);

  shutdown::Bind(cancel, shutdown::Hooks{
                             .StopMiner =
                                 [cells](const Context& c) {
                                   if (auto mine = cells->mine.load()) mine->Shutdown(c);
                                 },
                             // Absent: the coordinator ends every child through the job.
                             .KillJobs = nullptr,
                             .FlushLog = console::Flush,
                         });

  share->Start(ctx);

  TrayCallbacks trayCfg = trayCallbacks(TrayDeps{
      .cells = cells,
      .api = api.get(),
      .logPath = logPath,
      .syncAutostart = autostart::Sync,
      .background = [] { return !hasConsole(); },
      // No exit function: the sequence ends the process itself, without
      // running static destructors under threads still at work.
      .requestExit = [](const std::string& reason) { shutdown::RequestExit(reason, nullptr); },
  });
  tray::Start(ctx, trayCfg, cfg.Network.EarningsURL);
  // Another start asks for this worker: its menu opens where there is a
  // notification area, and the log says so everywhere.
  instance::OnActivate([state = trayCfg.State] {
    log::Printf("another start asked for this worker; it is already running (state {0}) / "
                "另一次啟動要求顯示本程式：它已在執行（狀態 {0}）",
                state());
    tray::Activate();
  });

  // The idle providers start now, before and whatever the coordinator says.
  PublicGood pg = startPublicGood(ctx, cfg, address);
  storeProviders(*cells, pg);
  auto fold = cells->foldPtr.load();

  auto tasks = std::make_shared<Tasks>(std::make_shared<WaitGroup>());
  std::function<bool()> sampleFn = [cells, api, share] {
    return sample(*cells, *api, [&share] { return share->InPlatformSlot(); });
  };
  std::function<void()> benchmarkFn = [ctx, prep, api, bench, exec, fold, cells] {
    runBenchmark(ctx, prep->Config, *api, *bench, *fold, cells->executing);
  };
  std::function<void()> onChainFn = [ctx, prep, sig, ledger = deployedLedger(cfg)] {
    keepRegistered(ctx, prep->Config, *sig, ledger);
  };
  tasks->Go([ctx, cells, api, prep, address, tasks, sampleFn, onChainFn, benchmarkFn] {
    registrationService(ctx, cells, api, prep->Config, *prep, address, tasks, sampleFn, onChainFn, benchmarkFn);
  });
  watchOwnerUse(ctx, cfg, cells, *tasks);
  tasks->Go([ctx, cells, api, exec, share, fold, every = cfg.PollInterval()] {
    runJobs(ctx, *api, *exec, *share, *fold, every, cells->executing, [cells] { return cells->registered.load(); });
  });

  ctx.Wait();
  auto deadline = Clock::now() + 10s;
  shutdown::RequestExit("signal", [](int) {});

  if (!tasks->WaitUntil(deadline)) log::Print("shutdown: workers still running / 關閉時仍有工作未結束");
  // The shutdown hooks keep the cells for the life of the process: end the
  // session's tasks here rather than when its last handle goes.
  fold->Close();
  if (pg.folder) pg.folder->Close();
  log::Print("worker shutdown complete");
  return {};
}

int Main(const std::vector<std::string>& args) {
  // Before the command line is read: a second start with any flags, -help
  // included, only wakes the first.
  auto lock = instance::Acquire(lockDir());
  if (!lock) {
    if (Is(lock.error(), instance::ErrAlreadyRunning)) {
      instance::SignalFirst();
      return 0;
    }
    return 1;
  }
  instance::OnActivate([] {
    // Until run has started the tray: the log says it.
    log::Print("another start asked for this worker; it is already running / 另一次啟動要求顯示本程式：它已在執行");
  });
  instance::WatchActivate();
  console::EnableUTF8();

  auto opt = boot::Parse(args);
  if (!opt) {
    if (Is(opt.error(), boot::ErrHelp)) return 0;
    log::Printf("flags: {}", opt.error());
    return 1;
  }
  auto [stop, stopCancel] = WithCancel(Background());
  shutdown::InstallHandlers(stopCancel);

  Error err = run(stop, *opt);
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
