// Taking a release on Windows: the release's setup program replaces the
// worker the way an install over an older version does, but under the watch
// of the previous version, which rolls back a release that cannot start or
// never registers. The watcher runs from a copy of this executable, so that
// the setup can replace the executable itself and the installer's stop by
// image name (zent-gpu-worker.exe) never reaches the watcher.
#include <windows.h>

#include "base/files.h"
#include "base/log.h"
#include "base/utf16.h"
#include "process/process.h"
#include "update/update.h"

namespace zent::update {

namespace fs = std::filesystem;

namespace {

Result<fs::path> ownExe(const Source& src) {
  if (!src.exe.empty()) return src.exe;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Errorf("find the worker's executable: error {}", GetLastError()));
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

// The arguments this worker was started with, after the program's name.
std::vector<std::string> ownArgs() {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(NarrowUTF16(wide[i]));
  LocalFree(wide);
  return args;
}

// The watcher, outside this worker's kill-on-close job (only children that
// are assigned to it are in it), so that it outlives the worker.
Error startWatcher(const fs::path& previous, const fs::path& statePath) {
  process::Options o;
  o.program = PathToUTF8(previous);
  o.args = ownArgs();
  o.env = {{std::string(kTrialEnv), PathToUTF8(statePath)}};
  o.dir = PathToUTF8(previous.parent_path());
  auto watcher = process::Start(o);
  if (!watcher) return watcher.error();
  return {};
}

Error beginTrial(const Source& src, const Offer& offer, const fs::path& exe, const fs::path& setup) {
  if (Error err = RecordTrial(src, offer, exe, GetCurrentProcessId(), setup)) return err;
  if (Error err = startWatcher(PreviousOf(exe), src.statePath)) {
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

Error Apply(const Context& ctx, const Source& src, const Offer& offer, const Restart& restart) {
  auto exe = ownExe(src);
  if (!exe) return exe.error();
  const std::string& v = offer.manifest.Version;
  // Beside the update state: a folder of the user's that outlives this
  // worker's exit, which the setup program needs.
  fs::path setup = src.statePath.parent_path() / "update" / offer.artifact.Name();
  log::Printf("downloading version {0} / 正在下載新版本 {0}", v);
  if (Error err = Fetch(ctx, src, offer, setup)) return Wrapf(err, "update to {}: {}", v, err);
  // The version the watcher runs, and a rollback puts back; copied before
  // the wait for a paid job, so that what follows its end is quick.
  if (Error err = CopyReplacing(*exe, PreviousOf(*exe))) return Wrapf(err, "update to {}: {}", v, err);
  if (Error err = restart.WaitOutPaidJob(ctx)) return err;
  if (Error err = beginTrial(src, offer, *exe, setup)) return Wrapf(err, "update to {}: {}", v, err);
  log::Printf("version {0} downloaded; its setup program replaces this worker once it has stopped "
              "(version {1} stays as {2}) / 已下載版本 {0}，本工作機停止後由安裝程式更新（舊版 {1} 保留為 {2}）",
              v, src.running, PathToUTF8(PreviousOf(*exe).filename()));
  restart.exit();
  return {};
}

}  // namespace zent::update
