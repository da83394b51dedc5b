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
  // What the child starts right after its own start joins too. Once the
  // child has ended the passes stop: Windows hands its ID to the next
  // program at once, and a program of the owner's would die with the
  // worker. Each place also checks the start time of what an ID names.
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
