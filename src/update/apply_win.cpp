// Taking a release on Windows: the release's setup program, run silently,
// stops this worker through its tray window, replaces it and starts the new
// version, exactly as an install over an older version does.
#include "base/files.h"
#include "base/log.h"
#include "process/process.h"
#include "update/update.h"

namespace zent::update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Error Apply(const Context& ctx, const Source& src, const Offer& offer, const Restart& restart) {
  const std::string& v = offer.manifest.Version;
  // Beside the update state: a folder of the user's that outlives this
  // worker's exit, which the setup program needs.
  fs::path setup = src.statePath.parent_path() / "update" / offer.artifact.Name();
  log::Printf("downloading version {0} / 正在下載新版本 {0}", v);
  if (Error err = Fetch(ctx, src, offer, setup)) return Wrapf(err, "update to {}: {}", v, err);
  while (restart.busy()) {
    if (!SleepCtx(ctx, 1s)) return ctx.Err();
  }
  // Not in the worker's job: the setup program must outlive the worker it
  // stops.
  process::Options opts;
  opts.program = PathToUTF8(setup);
  opts.args = {"/S"};
  auto child = process::Start(opts);
  if (!child) return Wrapf(child.error(), "update to {}: run setup: {}", v, child.error());
  log::Printf("version {0} downloaded; its setup program now replaces this worker / "
              "已下載版本 {0}，安裝程式正在更新本工作機",
              v);
  return {};
}

}  // namespace zent::update
