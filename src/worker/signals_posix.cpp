#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "worker/worker.h"

namespace zent::worker {

Context StopSignalContext() {
  // Block the stop signals in every thread (threads inherit the mask) and
  // take them on one thread of our own, so no handler runs at an arbitrary
  // point of another thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread([set, cancel = cancel] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    cancel();
  }).detach();
  return ctx;
}

bool hasConsole() { return isatty(STDIN_FILENO) || isatty(STDERR_FILENO); }

}  // namespace zent::worker
