// Taking a release on Linux: the package manager's business for a worker
// installed from the Debian package; otherwise the executable in its folder
// is swapped and the previous one, kept beside it, watches the new one's
// first start.
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "update/trial.h"
#include "update/update.h"

namespace zent::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackageList = "/var/lib/dpkg/info/zent-gpu-worker.list";

// Downloads and unpacks the release beside the executable (one file
// system, so the swap is a rename). What an earlier update interrupted
// left there goes first.
Error stage(const Context& ctx, const Source& src, const Offer& offer, const fs::path& staging,
            const fs::path& staged) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (Error err = MkdirAll(staging, fs::perms(0700))) return err;
  const fs::path archive = staging / offer.artifact.Name();
  if (Error err = Fetch(ctx, src, offer, archive)) return err;
  return ExtractWorker(ctx, archive, staged);
}

// Takes the recorded trial back: the update did not happen.
void forgetTrial(const Source& src) {
  auto state = LoadState(src.statePath);
  if (!state) return;
  state->OnTrial.reset();
  if (Error err = SaveState(src.statePath, *state)) log::Printf("{}", err);
}

// The trial is recorded before the swap, so that a start of either version
// after a crash at any moment finds it; a swap, or a watcher, that fails
// takes it back, and the previous executable with it.
Error swapUnderTrial(const Source& src, const Offer& offer, const fs::path& exe, const fs::path& staged) {
  if (Error err = RecordTrial(src, offer, exe, getpid(), {})) return err;
  if (Error err = Swap(exe, staged)) {
    forgetTrial(src);
    return err;
  }
  if (Error err = trial::StartWatcher(PreviousOf(exe), src.statePath)) {
    if (auto back = RenameReplacing(PreviousOf(exe), exe)) {
      // The new version stays, recorded as on trial: its next start is
      // watched.
      log::Printf("restore {0}: {1} / 無法還原 {0}：{1}", PathToUTF8(exe), back.message());
    } else {
      forgetTrial(src);
    }
    return err;
  }
  return {};
}

}  // namespace

bool RestartsManagedElsewhere(const fs::path& exe) {
  auto invocation = LookupEnv("INVOCATION_ID");
  return ListedByPackage(fs::path(kPackageList), exe) || (invocation && !invocation->empty());
}

Error Apply(const Context& ctx, const Source& src, const Offer& offer, const Restart& restart) {
  auto exe = trial::OwnExe(src);
  if (!exe) return exe.error();
  const std::string& v = offer.manifest.Version;
  if (ListedByPackage(fs::path(kPackageList), *exe)) {
    log::Printf(
        "version {0} is available; this worker was installed from the Debian package, whose package manager "
        "owns its updates (apt upgrade) / 有新版本 {0}；本工作機由 Debian 套件安裝，請用套件管理員更新（apt upgrade）",
        v);
    return {};
  }
  auto lock = UpdateLock::Take(*exe);
  if (!lock) return Wrapf(lock.error(), "update to {}: {}", v, lock.error());
  log::Printf("downloading version {0} / 正在下載新版本 {0}", v);
  fs::path staging = *exe;
  staging += ".update";
  const fs::path staged = staging / exe->filename();
  Error err = stage(ctx, src, offer, staging, staged);
  if (!err) err = restart.WaitOutPaidJob(ctx);
  if (!err) {
    err = swapUnderTrial(src, offer, *exe, staged);
    if (err) restart.Resume();
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (err) return Wrapf(err, "update to {}: {}", v, err);
  // Until this worker has gone; its watcher takes it then.
  lock->KeepUntilExit();
  log::Printf("version {0} installed; restarting into it (version {1} stays as {2}) / "
              "已安裝版本 {0}，正在重新啟動（舊版 {1} 保留為 {2}）",
              v, src.running, PathToUTF8(PreviousOf(*exe).filename()));
  restart.exit();
  return {};
}

}  // namespace zent::update
