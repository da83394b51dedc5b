// A worker start as the entry point makes it, for the instance tests:
//   instance_start <dir>
//   instance_start -held <dir>   prints "held" or "free" as -status would
//                                find the lock, or the error
//   instance_start -card <key>   takes the card's lock, prints "locked" (or
//                                the error) and holds it until standard
//                                input ends
// Takes the lock; when another worker holds it, wakes that one, prints
// "already running" and exits 0. Otherwise prints "locked" and holds the
// lock until standard input ends, printing "activated" for each activation
// and "retry" for each retry request.
// Any other failure exits 1.
#include <cstdio>
#include <iostream>
#include <string>

#include "instance/instance.h"

int main(int argc, char** argv) {
  using namespace zent;
  if (argc < 2) return 2;
  if (std::string(argv[1]) == "-held") {
    if (argc < 3) return 2;
    auto held = instance::Held(argv[2]);
    std::puts(!held ? held.error().Message().c_str() : *held ? "held" : "free");
    return 0;
  }
  if (std::string(argv[1]) == "-card") {
    if (argc < 3) return 2;
    auto card = instance::AcquireCard(argv[2]);
    std::puts(card ? "locked" : card.error().Message().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return card ? 0 : 1;
  }
  auto lock = instance::Acquire(argv[1]);
  if (!lock) {
    if (Is(lock.error(), instance::ErrAlreadyRunning)) {
      instance::SignalFirst();
      std::puts("already running");
      return 0;
    }
    std::fprintf(stderr, "%s\n", lock.error().Message().c_str());
    return 1;
  }
  instance::OnActivate([] {
    std::puts("activated");
    std::fflush(stdout);
  });
  instance::OnRequest(instance::Request::Retry, [] {
    std::puts("retry");
    std::fflush(stdout);
  });
  instance::WatchActivate();
  std::puts("locked");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
