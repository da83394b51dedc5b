#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "console/console.h"
#include "instance/instance.h"
#include "shutdown/shutdown.h"
#include "base/text.h"
#include "base/version.h"
#include "base/waitgroup.h"
#include "signer/signer.h"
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

  auto prep = boot::Prepare(opt);
  if (!prep) return prep.error();
  config::Config& cfg = prep->Config;

  const std::string logPath = workerLogPath(*prep);
  if (!logPath.empty()) {
    closeLog = console::Setup(logPath);
    log::Printf("worker {0} log: {1} (UTF-8) / 日誌檔：{1}（UTF-8）", kVersion, logPath);
  }

  logPaths(*prep);

  auto sig = signer::Load(cfg.PrivateKeyPath);
  if (!sig) return Wrapf(sig.error(), "init signer failed: {}", sig.error());
  std::string address = sig->AddressHex();
  if (cfg.WorkerID.empty()) cfg.WorkerID = address;

  log::Printf("worker {} address {} gpu {} {}MB", cfg.WorkerID, address, cfg.GPUModel, cfg.VRAMMB);

  std::vector<std::string> caps = capabilities(cfg);
  std::string mode = launchMode(opt.FromAutostart);
  (void)caps;
  (void)mode;

  log::Printf("{} / {}", "Running in the background with a taskbar icon", "在背景執行，圖示在工作列");

  shutdown::Bind(cancel, shutdown::Hooks{
                             // No miner runs yet; the job object still ends every child.
                             .StopMiner = nullptr,
                             .KillJobs = nullptr,
                             .FlushLog = console::Flush,
                         });

  WaitGroup wg;

  ctx.Wait();
  auto deadline = Clock::now() + 10s;
  shutdown::RequestExit("signal", [](int) {});

  if (!wg.WaitFor(std::max(Clock::duration::zero(), deadline - Clock::now()))) {
    log::Print("shutdown: workers still running / 關閉時仍有工作未結束");
  }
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
    // No tray on this host: say in the log what it would have shown.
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
