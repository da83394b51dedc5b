// A stand-in worker for the shutdown tests; everything it says goes through
// the logger (standard error):
//   shutdown_worker run       as the entry point and the run: SIGINT, SIGTERM
//                             and SIGHUP end the stop context, the run then
//                             requests the exit with "signal"; a line "quit"
//                             on standard input requests it as the tray does
//   shutdown_worker direct    handlers without a stop context
//   shutdown_worker console N calls the console handler with event N
// Logs "ready" once it waits.
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/log.h"
#include "shutdown/shutdown.h"

using namespace zent;

namespace {

shutdown::Hooks hooks() {
  return {
      // A hurried sequence has ended the miner's time before it begins, and
      // goes on without waiting for it: it says nothing then.
      .StopMiner =
          [](const Context& c) {
            if (!c.Done()) log::Print("miner stopped");
          },
      .KillJobs = nullptr,  // the job object: nothing in it here
      .Drain = nullptr,
      .FlushLog = [] { log::Print("log closed"); },
      .RemoveIcon = [] { log::Print("icon removed"); },
  };
}

void quitOnInput() {
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") shutdown::Request("quit");
    }
  }).detach();
}

int run() {
  auto [stopCtx, stop] = WithCancel(Background());
  shutdown::InstallHandlers(stop);
  auto [ctx, cancel] = WithCancel(stopCtx);
  shutdown::Bind(cancel, hooks());
  quitOnInput();
  log::Print("ready");
  ctx.Wait();
  shutdown::RequestExit("signal", [](int) {});
  log::Print("worker shutdown complete");
  return 0;
}

int direct() {
  shutdown::InstallHandlers();
  shutdown::Bind(nullptr, hooks());
  log::Print("ready");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int console(uint32_t event) {
  shutdown::Bind(nullptr, hooks());
  bool handled = shutdown::onConsole(event);
  log::Printf("handler returned {}", handled);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run") return run();
  if (mode == "direct") return direct();
  if (mode == "console" && argc > 2) return console(static_cast<uint32_t>(std::atoi(argv[2])));
  return 2;
}
