// The two steps of the job that differ between hosts (procjob_posix.cpp,
// procjob_win.cpp); Assign in procjob.cpp puts them together.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace zent::procjob::detail {

// Makes the job. Run once, by the first Assign; a failure ("create: ...",
// "limits: ...") is logged here and then returned by every Assign.
Error createJob();

// Places `root` and its current descendants in the job, if there is one.
// Returns the root's own assignment error, logged when `logRoot`.
Error assignTree(uint32_t root, bool logRoot);

}  // namespace zent::procjob::detail
