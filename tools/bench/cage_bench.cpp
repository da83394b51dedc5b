// What the paid jobs' cage costs a job's start: `true` started and waited
// for N times unconfined, then N times in the whole cage (namespaces,
// Landlock, seccomp), with the median and the 90th percentile of each, and
// the worker's descriptors, threads and resident memory before and after
// the caged starts (they must stay flat over hundreds of jobs).
//
//   zent-cage-bench [N=300]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "process/process.h"
#include "sandbox/sandbox.h"

namespace {

using namespace zent;
using Clock = std::chrono::steady_clock;

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Figures {
  double median, p90;
  // CPU time of the worker and of the started processes, per start: on a
  // loaded machine this says more than the wall-clock figures.
  double cpuMs;
};

double cpuMs() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

Figures run(int n, const process::Options& opts) {
  double cpuBefore = cpuMs();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    process::Completion c = process::Run(Background(), opts);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (c.error) {
      std::fprintf(stderr, "start %d failed: %s\n", i, c.error.Message().c_str());
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], (cpuMs() - cpuBefore) / n};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  if (n <= 0) n = 300;
  const sandbox::Support& support = sandbox::Probe();
  if (!support.Complete()) {
    std::printf("this kernel cannot build the whole cage: %s\n", support.missing.c_str());
    return 1;
  }
  auto program = process::LookPath("true");
  if (!program) return 1;
  process::Options plain;
  plain.program = *program;
  process::Options caged = plain;
  caged.env_only = true;
  caged.confinement = *sandbox::Build(sandbox::Policy{.program = *program}, support);

  run(20, caged);  // warm: the first starts page in what later ones share
  int fds = countEntries("/proc/self/fd"), threads = countEntries("/proc/self/task");
  long rss = residentKiB();
  Figures open = run(n, plain), cage = run(n, caged);
  std::printf("job start, %d runs each (landlock ABI %d):\n", n, support.landlockABI);
  std::printf("  unconfined   median %.2f ms   p90 %.2f ms   CPU %.2f ms\n", open.median, open.p90, open.cpuMs);
  std::printf("  caged        median %.2f ms   p90 %.2f ms   CPU %.2f ms\n", cage.median, cage.p90, cage.cpuMs);
  std::printf("  the cage adds %.2f ms at the median, %.2f ms of CPU\n", cage.median - open.median,
              cage.cpuMs - open.cpuMs);
  std::printf("after %d caged starts: descriptors %d -> %d, threads %d -> %d, resident %ld -> %ld KiB\n", n, fds,
              countEntries("/proc/self/fd"), threads, countEntries("/proc/self/task"), rss, residentKiB());
  return 0;
}
