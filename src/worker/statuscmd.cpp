// `-status`: what the same user's running worker is doing and why, read from
// the status.json it keeps current, and only while it holds the
// single-instance lock: a record left by a worker that has gone is never
// shown as live.
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "instance/instance.h"
#include "status/status.h"
#include "worker/worker.h"

namespace zent::worker {

int statusCommand(bool json, std::string_view cardFolder) {
  const std::string dir = lockDir(cardFolder);
  auto held = instance::Held(dir, cardFolder);
  if (!held) {
    log::Printf("status: cannot tell whether a worker runs: {}", held.error());
    return 1;
  }
  if (!*held) {
    log::Out(json ? "{\"running\":false}\n"
                  : "no ZENT GPU worker is running for this user / 此使用者沒有執行中的 ZENT GPU 工作機\n");
    return kExitNotRunning;
  }
  auto snap = status::Load(PathFromUTF8(dir));
  if (!snap) {
    // The worker holds the lock from its first moment but writes its
    // record once its key, card and idle work are known.
    log::Out(json ? "{\"running\":true,\"state\":\"starting\"}\n"
                  : "the worker is starting; it has not written its status yet / 工作機啟動中，尚未寫入狀態\n");
    return 0;
  }
  const int64_t now = status::UnixNow();
  if (!json) {
    log::Out(status::Plain(*snap, now));
    return 0;
  }
  Json record = Json::parse(status::JSONAt(*snap, now));
  record["running"] = true;
  log::Out(MarshalJSON(record) + "\n");
  return 0;
}

void forgetStatus(std::string_view cardFolder) {
  std::error_code ec;
  std::filesystem::remove(PathFromUTF8(lockDir(cardFolder)) / status::kFileName, ec);
}

}  // namespace zent::worker
