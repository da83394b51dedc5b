#include <windows.h>
#include <psapi.h>

#include "metrics/metrics.h"

namespace zent::metrics {

ProcessUsage CurrentUsage() {
  ProcessUsage u;
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
    u.residentBytes = static_cast<int64_t>(pmc.WorkingSetSize);
  }
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    // FILETIME counts 100-nanosecond steps.
    auto seconds = [](const FILETIME& ft) {
      return static_cast<double>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e7;
    };
    u.cpuSeconds = seconds(kernel) + seconds(user);
  }
  return u;
}

}  // namespace zent::metrics
