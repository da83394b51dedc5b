#include <windows.h>

#include <shellapi.h>

#include "ownerwatch/ownerwatch.h"

namespace zent::ownerwatch::detail {

bool hostFullScreen() {
  QUERY_USER_NOTIFICATION_STATE state{};
  if (FAILED(::SHQueryUserNotificationState(&state))) return false;
  return state == QUNS_RUNNING_D3D_FULL_SCREEN || state == QUNS_PRESENTATION_MODE;
}

int64_t selfPID() { return static_cast<int64_t>(::GetCurrentProcessId()); }

}  // namespace zent::ownerwatch::detail
