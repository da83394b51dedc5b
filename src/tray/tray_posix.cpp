#include "base/log.h"
#include "tray/tray.h"

namespace zent::tray {

// No notification area on this host: the callbacks are kept for the same
// actions, and what the tray would show goes to the log.
void Start(const Context&, Config cfg, std::string earningsURL) { storeConfig(std::move(cfg), std::move(earningsURL)); }

void Activate() {
  log::Printf("another start asked for this worker; it is already running (state {0}) / "
              "另一次啟動要求顯示本程式：它已在執行（狀態 {0}）",
              currentState());
}

}  // namespace zent::tray
