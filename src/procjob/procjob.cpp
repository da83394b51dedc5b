#include "procjob/procjob.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "procjob/internal.h"

namespace zent::procjob {

using namespace std::chrono_literals;

namespace {

std::once_flag jobOnce;
Error jobErr;  // written once under jobOnce, read only afterwards

}  // namespace

Error Assign(const process::Child& child) {
  if (!child) return {};
  std::call_once(jobOnce, [] { jobErr = detail::createJob(); });
  if (jobErr) return jobErr;
  process::ProcEntry root{.pid = child.Pid(), .created = child.StartTime()};
  Error err = detail::assignTree(root, true);
  // What the child starts right after its own start joins too. The passes
  // hold a copy of the child, whose open process handle keeps Windows from
  // giving its ID to another program; once the child has ended they stop,
  // since its ID may then name a program of the owner's that would die with
  // the worker.
  std::thread([child, root] {
    for (auto pause : {200ms, 800ms}) {
      std::this_thread::sleep_for(pause);
      if (child.TryWait()) return;
      (void)detail::assignTree(root, false);
    }
  }).detach();
  return err;
}

}  // namespace zent::procjob
