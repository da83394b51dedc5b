// Taking a release on Windows: the release's setup program replaces the
// worker the way an install over an older version does, but under the watch
// of the previous version, which rolls back a release that cannot start or
// never registers. The watcher runs from a copy of this executable, so that
// the setup can replace the executable itself and the installer's stop by
// image name (zent-gpu-worker.exe) never reaches the watcher.
#include <windows.h>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf16.h"
#include "process/process.h"
#include "update/trial.h"
#include "update/update.h"

namespace zent::update {

namespace fs = std::filesystem;

namespace {

fs::path setupFolder(const Source& src) {
  if (auto local = LookupEnv("LOCALAPPDATA"); local && !local->empty()) {
    return PathFromUTF8(*local) / "ZENT" / "gpu-share" / "update";
  }
  return src.statePath.parent_path() / "update";
}

Error beginTrial(const Source& src, const Offer& offer, const fs::path& exe, const fs::path& setup) {
  if (Error err = RecordTrial(src, offer, exe, GetCurrentProcessId(), setup)) return err;
  if (Error err = trial::StartWatcher(PreviousOf(exe), src.statePath)) {
    // No watcher: no trial, and this worker runs on as it was.
    if (auto state = LoadState(src.statePath)) {
      state->OnTrial.reset();
      (void)SaveState(src.statePath, *state);
    }
    return err;
  }
  return {};
}

}  // namespace

bool RestartsManagedElsewhere(const fs::path&) { return false; }

Error Apply(const Context& ctx, const Source& src, const Offer& offer, const Restart& restart) {
  auto exe = trial::OwnExe(src);
  if (!exe) return exe.error();
  const std::string& v = offer.manifest.Version;
  // A folder of the user's that outlives this worker's exit, which the
  // setup program needs: the local application data, which never roams
  // with a domain profile and where rules that block programs in roaming
  // AppData do not reach; beside the update state where it is not set.
  const fs::path folder = setupFolder(src);
  const fs::path setup = folder / PathFromUTF8(offer.artifact.Name());
  if (!IsFileNameIn(folder, setup)) {
    return Errorf("update to {}: the setup program's name {} would leave {}", v, Quote(offer.artifact.Name()),
                  PathToUTF8(folder));
  }
  auto lock = UpdateLock::Take(*exe);
  if (!lock) return Wrapf(lock.error(), "update to {}: {}", v, lock.error());
  log::Printf("downloading version {0} / 正在下載新版本 {0}", v);
  if (Error err = Fetch(ctx, src, offer, setup)) return Wrapf(err, "update to {}: {}", v, err);
  // The version the watcher runs, and a rollback puts back; copied before
  // the wait for a paid job, so that what follows its end is quick.
  if (Error err = CopyReplacing(*exe, PreviousOf(*exe))) return Wrapf(err, "update to {}: {}", v, err);
  if (Error err = restart.WaitOutPaidJob(ctx)) return err;
  if (Error err = beginTrial(src, offer, *exe, setup)) {
    restart.Resume();
    return Wrapf(err, "update to {}: {}", v, err);
  }
  log::Printf("version {0} downloaded; its setup program replaces this worker once it has stopped "
              "(version {1} stays as {2}) / 已下載版本 {0}，本工作機停止後由安裝程式更新（舊版 {1} 保留為 {2}）",
              v, src.running, PathToUTF8(PreviousOf(*exe).filename()));
  // Until this worker has gone; its watcher takes it then.
  lock->KeepUntilExit();
  restart.exit();
  return {};
}

}  // namespace zent::update
