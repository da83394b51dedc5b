#include <windows.h>

#include <shellapi.h>

#include "ownerwatch/ownerwatch.h"

namespace zent::ownerwatch::detail {

static_assert(QUNS_BUSY == 2 && QUNS_RUNNING_D3D_FULL_SCREEN == 3 && QUNS_PRESENTATION_MODE == 4);

bool hostFullScreen() {
  QUERY_USER_NOTIFICATION_STATE state{};
  if (FAILED(::SHQueryUserNotificationState(&state))) return false;
  return fullScreenState(state);
}

int64_t selfPID() { return static_cast<int64_t>(::GetCurrentProcessId()); }

}  // namespace zent::ownerwatch::detail
