#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "metrics/metrics.h"

namespace zent::metrics {

ProcessUsage CurrentUsage() {
  ProcessUsage u;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    u.cpuSeconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  }
  // The second figure of statm is the resident set, in pages.
  if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
    long long size = 0, resident = 0;
    if (std::fscanf(f, "%lld %lld", &size, &resident) == 2) u.residentBytes = resident * ::sysconf(_SC_PAGESIZE);
    std::fclose(f);
  }
  return u;
}

}  // namespace zent::metrics
