// Taking a release on Linux: the package manager's business for a worker
// installed from the Debian package; otherwise the executable in its folder
// is swapped and the previous one, kept beside it, watches the new one's
// first start.
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "base/files.h"
#include "base/log.h"
#include "update/update.h"

extern char** environ;

namespace zent::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackageList = "/var/lib/dpkg/info/zent-gpu-worker.list";

Result<fs::path> ownExe(const Source& src) {
  if (!src.exe.empty()) return src.exe;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("find the worker's executable: {}", ec.message()));
  return exe;
}

// The arguments this worker was started with, after the program's name.
std::vector<std::string> ownArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, at, end - at);
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The previous executable, started in a session of its own so that this
// worker's end (and its job's) does not take it along.
Error startWatcher(const fs::path& previous, const fs::path& statePath) {
  std::vector<std::string> argv{PathToUTF8(previous)};
  for (auto& a : ownArgs()) argv.push_back(std::move(a));
  std::vector<std::string> envs;
  const std::string prefix = std::string(kTrialEnv) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) envs.emplace_back(*e);
  }
  envs.push_back(prefix + PathToUTF8(statePath));
  auto cstrings = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argp = cstrings(argv), envp = cstrings(envs);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argp[0], nullptr, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("start {}: {}", argv[0], std::strerror(rc));
  return {};
}

// Downloads and unpacks the release beside the executable (one file
// system, so the swap is a rename), then swaps once no paid job runs.
Error stageAndSwap(const Context& ctx, const Source& src, const Offer& offer, const fs::path& exe,
                   const Restart& restart) {
  fs::path staging = exe;
  staging += ".update";
  if (Error err = MkdirAll(staging, fs::perms(0700))) return err;
  fs::path archive = staging / offer.artifact.Name();
  fs::path staged = staging / exe.filename();
  Error err = Fetch(ctx, src, offer, archive);
  if (!err) err = ExtractWorker(ctx, archive, staged);
  if (!err) err = restart.WaitOutPaidJob(ctx);
  if (!err) err = Swap(exe, staged);
  std::error_code ec;
  fs::remove_all(staging, ec);
  return err;
}

// Puts the previous executable back after a trial that could not begin.
void unswap(const fs::path& exe) {
  if (auto err = RenameReplacing(PreviousOf(exe), exe)) {
    log::Printf("restore {0}: {1} / 無法還原 {0}：{1}", PathToUTF8(exe), err.message());
  }
}

Error beginTrial(const Source& src, const Offer& offer, const fs::path& exe) {
  if (Error err = RecordTrial(src, offer, exe, getpid(), {})) return err;
  return startWatcher(PreviousOf(exe), src.statePath);
}

}  // namespace

Error Apply(const Context& ctx, const Source& src, const Offer& offer, const Restart& restart) {
  auto exe = ownExe(src);
  if (!exe) return exe.error();
  const std::string& v = offer.manifest.Version;
  if (ListedByPackage(fs::path(kPackageList), *exe)) {
    log::Printf(
        "version {0} is available; this worker was installed from the Debian package, whose package manager "
        "owns its updates (apt upgrade) / 有新版本 {0}；本工作機由 Debian 套件安裝，請用套件管理員更新（apt upgrade）",
        v);
    return {};
  }
  log::Printf("downloading version {0} / 正在下載新版本 {0}", v);
  if (Error err = stageAndSwap(ctx, src, offer, *exe, restart)) return Wrapf(err, "update to {}: {}", v, err);
  if (Error err = beginTrial(src, offer, *exe)) {
    unswap(*exe);
    return Wrapf(err, "update to {}: {}", v, err);
  }
  log::Printf("version {0} installed; restarting into it (version {1} stays as {2}) / "
              "已安裝版本 {0}，正在重新啟動（舊版 {1} 保留為 {2}）",
              v, src.running, PathToUTF8(PreviousOf(*exe).filename()));
  restart.exit();
  return {};
}

}  // namespace zent::update
