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
  uint32_t root = child.Pid();
  Error err = detail::assignTree(root, true);
  // What the child starts right after its own start joins too.
  std::thread([root] {
    std::this_thread::sleep_for(200ms);
    (void)detail::assignTree(root, false);
    std::this_thread::sleep_for(800ms);
    (void)detail::assignTree(root, false);
  }).detach();
  return err;
}

}  // namespace zent::procjob
