// The tray's Windows internals that the Windows tests reach. Handles are
// passed as void* so that no header includes <windows.h>.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace zent::tray {

// (icon for `state`, the icon it replaces or null). Draws only when the state
// differs from the one the current icon was drawn for; a failed drawing keeps
// the current icon. The caller destroys the replaced icon once the notify
// icon shows the new one. Tray thread only (or a test with no tray running).
std::pair<void*, void*> iconFor(const std::string& state);
// (icon in use, the state it was drawn for); read on the tray thread, or
// after a message sent to the window returned.
std::pair<void*, std::string> currentIcon();
// An icon of one opaque colour 0xRRGGBB, `width` x `height` pixels.
Result<void*> colorIcon(uint32_t rgb, int width, int height);
// The size the notification area shows its icons at (SM_CXSMICON x
// SM_CYSMICON): 16 x 16 at 100 % scaling, more on high-DPI screens.
std::pair<int, int> smallIconSize();
// The hidden window, or null when there is none.
void* trayWindow();

}  // namespace zent::tray
