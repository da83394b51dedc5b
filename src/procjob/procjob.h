// The worker's kill-on-close job: every long-running child, with the
// processes it has already started, is tied to the worker's lifetime, so
// that when the worker ends in any way they end too. Terminate ends them all
// at once during shutdown.
//
// Windows: one job object per worker process with only the
// kill-on-job-close limit; its handle is never closed, so the system ends
// the job when the worker's process goes.
//
// Linux, the closest equivalent built from process groups, the parent-death
// signal, the child-subreaper mode and a keeper process:
//  - Every child leads a process group of its own and carries
//    PR_SET_PDEATHSIG(SIGKILL) (module process).
//  - The first Assign makes the worker a child subreaper, so orphaned
//    descendants re-parent to the worker (and stay in the tree the walks
//    see) instead of to init; the worker reaps them.
//  - The first Assign also forks a small keeper process. The worker tells it
//    every assigned process (pid with its start time, so a reused pid is
//    never hit) and every process group led by one. When the worker's end of
//    their socket closes — exit, crash, SIGKILL alike — the keeper kills
//    those groups, those processes and every descendant of them it can
//    still find, repeating until none is left, then exits.
// Guaranteed on Linux: when the worker ends, every assigned child and every
// process in a process group that an assigned process leads dies, and so
// does every process that a walk (Assign's first pass, the passes 200 ms and
// 1 s later, Terminate) found, and every descendant of any of those still
// alive when the keeper looks. Not guaranteed: a descendant that left the
// child's process group (setsid, setpgid) after the last walk and whose
// parent had already died by the time the keeper looked; anything after the
// keeper itself was killed (SIGKILL to the keeper, or to the worker's whole
// process group, which the keeper leaves at start to avoid exactly that);
// processes that changed their user and can no longer be signalled.
#pragma once

#include "base/error.h"
#include "process/process.h"

namespace zent::procjob {

// Places `child` and its current descendants in the job, creating the job on
// first use. A child that was never started gives none and creates nothing.
// Returns the child's own assignment error, or the job's creation error (the
// same one every time once creation failed). Later passes at 200 ms and 1 s
// add what the child starts meanwhile; their results are dropped.
Error Assign(const process::Child& child);

// Ends every process in the job at once. Without a job it does nothing. The
// job stays usable afterwards.
void Terminate();

}  // namespace zent::procjob
