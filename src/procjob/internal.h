// The two steps of the job that differ between hosts (procjob_posix.cpp,
// procjob_win.cpp); Assign in procjob.cpp puts them together.
#pragma once

#include "base/error.h"
#include "process/process.h"

namespace zent::procjob::detail {

// Makes the job. Run once, by the first Assign; a failure ("create: ...",
// "limits: ...") is logged here and then returned by every Assign.
Error createJob();

// Places `root` (its pid and created) and its current descendants in the
// job, if there is one. Descendants are those process::DescendantsOf
// confirms. Returns the root's own assignment error, logged when `logRoot`.
Error assignTree(const process::ProcEntry& root, bool logRoot);

}  // namespace zent::procjob::detail
