#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "shutdown/shutdown.h"

namespace zent::shutdown {

namespace {

// The handler only writes the signal's number to this pipe; the watcher
// thread reads it and does the work outside signal context.
int signalPipe[2] = {-1, -1};

struct Stop {
  std::mutex mu;
  CancelFunc fn;
};
Stop& stop() {
  static Stop* s = new Stop;  // read by the watcher until the process ends
  return *s;
}

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
  }
}

void watchSignals() {
  // The handler runs on other threads; this one only reads the pipe.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(signalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    CancelFunc fn;
    {
      std::lock_guard lock(stop().mu);
      fn = stop().fn;
    }
    if (fn) {
      fn();
    } else {
      Request(signalName(b));
    }
  }
}

Error install() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  // A full pipe drops the byte: a stop is already pending then.
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  std::thread(watchSignals).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return ErrnoError("sigaction", errno);
    sigaddset(&set, sig);
  }
  // A thread that blocked them before (to take them with sigwait) would
  // keep them from the handler.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return {};
}

}  // namespace

void InstallHandlers(CancelFunc stopFn) {
  {
    std::lock_guard lock(stop().mu);
    stop().fn = std::move(stopFn);
  }
  static const Error err = install();
  static std::once_flag reported;
  if (err) std::call_once(reported, [] { log::Printf("console handler: {}", err); });
}

}  // namespace zent::shutdown
