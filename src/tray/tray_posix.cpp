#include "tray/tray.h"

namespace zent::tray {

// No notification area on this host: the callbacks are kept for the same
// actions (the worker's run logs what the menu would have shown).
void Start(const Context&, Config cfg, std::string earningsURL) { storeConfig(std::move(cfg), std::move(earningsURL)); }

// No menu to open.
void Activate() {}

// No icon to take away.
void RemoveIcon() {}

}  // namespace zent::tray
