// Linux facilities of the module that procjob builds on: the /proc view of
// processes and the child-subreaper mode with its reaper of adopted orphans.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"

namespace zent::process {

// The fields of /proc/<pid>/stat that tell a process apart and place it in
// the tree.
struct procStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';             // 'Z' zombie, 'X' dead
  unsigned long long start = 0;  // start time, clock ticks after boot
};

std::optional<procStat> readProcStat(pid_t pid);
// Every process, in /proc's directory order.
std::vector<procStat> scanProc();

// Makes the worker a child subreaper (orphaned descendants of its children
// are re-parented to it instead of to init) and starts the task that reaps
// those adopted orphans when they end. Children started through this module
// are never reaped by that task: their Wait keeps their status. Any other
// child of the worker is, so nothing else in the worker may fork and wait
// for its own children. Once only; later calls return the first call's
// result.
Error BecomeSubreaper();

// Forks a helper process on the thread that forks every child, so that no
// descriptor of a child being started can leak into it. `body` runs in the
// fork, may make only async-signal-safe calls and must not return. The
// helper is not a Child: when it ends it is reaped like an adopted orphan
// (or by init).
Result<pid_t> ForkHelper(void (*body)(void* arg), void* arg);

}  // namespace zent::process
