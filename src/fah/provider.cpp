#include "fah/provider.h"

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "deploy/deploy.h"

namespace zent::fah {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr Duration kLatePauseTimeout = 3s;

Options withDefaults(Options opt) {
  if (opt.DataDir.empty()) opt.DataDir = "fah";
  if (opt.HTTPPort <= 0) opt.HTTPPort = kDefaultAPIPort;
  return opt;
}
}  // namespace

Provider::Provider(const Context& ctx, Options opt) : opt_(withDefaults(std::move(opt))) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
}

Provider::~Provider() { Close(); }

void Provider::Close() {
  cancel_();
  std::thread boot;
  {
    std::lock_guard lock(mu_);
    boot = std::move(boot_);
  }
  if (boot.joinable()) boot.join();
}

std::shared_ptr<Provider> Open(const Context& ctx, Options opt, bool startNow) {
  auto p = std::make_shared<Provider>(ctx, std::move(opt));
  if (startNow) p->kick();
  return p;
}

HealthState Provider::Health() {
  std::lock_guard lock(mu_);
  if (!errMsg_.empty()) return {"error", errMsg_};
  if (wantPause_) return {"paused", ""};
  if (rt_) return {"running", ""};
  if (started_) return {"starting", ""};
  return {"idle", ""};
}

Error Provider::Pause(const Context& ctx) {
  std::shared_ptr<runtimeCtrl> rt;
  bool starting;
  {
    std::lock_guard lock(mu_);
    wantPause_ = true;
    rt = rt_;
    starting = started_ && errMsg_.empty();
  }
  if (rt) return rt->Pause(ctx);
  // Without a client and with no start under way (never started, or the
  // last start failed) nothing folds: the pause is in effect. Reporting it
  // as not ready would keep the session retrying the pause, and with it
  // every other idle provider paused, long after the paid work has ended.
  if (!starting) return {};
  return errNotReady;
}

Error Provider::Resume(const Context& ctx) {
  std::shared_ptr<runtimeCtrl> rt;
  {
    std::lock_guard lock(mu_);
    wantPause_ = false;
    rt = rt_;
  }
  if (rt) return rt->Resume(ctx);
  kick();
  return errNotReady;
}

void Provider::Retry() {
  {
    std::lock_guard lock(mu_);
    // After a failed start the next Resume starts the client again; a start
    // still under way is left to finish. Starting it here would fold beside
    // paid work, the owner's pause, an owner slot or the owner's own use:
    // whether idle work runs is the session's decision.
    if (!errMsg_.empty() && !rt_) started_ = false;
    errMsg_.clear();
  }
  log::Print("fah retry / 重新嘗試 Folding@home");
}

bool Provider::Failed() const {
  std::lock_guard lock(mu_);
  return !errMsg_.empty();
}

void Provider::setErr(const Error& err) {
  std::lock_guard lock(mu_);
  errMsg_ = err ? err.Message() : "";
}

void Provider::kick() {
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (started_ || ctx_.Done()) return;
    started_ = true;
    previous = std::move(boot_);
    boot_ = std::thread([this] { boot(); });
  }
  // A start follows only a failed one (Retry), whose task has recorded its
  // error and ends: joined here, a client that keeps failing does not leave
  // a thread behind for every retry.
  if (previous.joinable()) previous.join();
}

void Provider::failed(const Error& err) {
  setErr(err);
  // While the worker stops, a failed start is its doing: recorded, not told.
  if (!ctx_.Done()) log::Printf("fah: {}", err);
}

void Provider::boot() {
  std::string bin = opt_.BinaryPath;
  if (bin.empty()) {
    auto art = ForGOOS(deploy::HostOS(), opt_.Network.Pins.FAHClient);
    if (!art) return failed(art.error());
    fs::path dir = PathFromUTF8(opt_.DataDir);
    std::string archive = PathToUTF8(dir / "cache" / art->CacheName());
    bin = PathToUTF8(dir / "bin" / art->BinaryName());
    mirror::Client client = opt_.Client ? *opt_.Client : mirror::NewClient(opt_.Network);
    if (Error err = Install(ctx_, client, opt_.Network, archive, bin, *art)) return failed(err);
  }
  auto rt = std::make_shared<runtimeCtrl>(
      ControlOptions{.DataDir = opt_.DataDir, .User = opt_.User, .TeamID = opt_.TeamID, .HTTPPort = opt_.HTTPPort}, bin);
  bool paused;
  {
    std::lock_guard lock(mu_);
    paused = wantPause_;
  }
  if (Error err = rt->ensure(ctx_, paused)) {
    rt->kill();
    return failed(err);
  }
  setErr({});
  bool wantPause;
  {
    std::lock_guard lock(mu_);
    rt_ = rt;
    wantPause = wantPause_;
  }
  // A pause wished for while the client started unpaused.
  if (wantPause && !paused) {
    auto [pauseCtx, release] = WithTimeout(ctx_, kLatePauseTimeout);
    if (rt->Pause(pauseCtx)) rt->kill();
    release();
  }
  ctx_.Wait();
  rt->kill();
}

}  // namespace zent::fah
