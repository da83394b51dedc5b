// Sets up the worker's log as the run does, logs around a Flush and exits:
//   console_logger <log path or "">
// Prints "done" on standard output at the end.
//   console_logger --background
// Prints "background true" or "background false".
#include <cstdio>
#include <string>

#include "base/log.h"
#include "console/console.h"

int main(int argc, char** argv) {
  using namespace zent;
  if (argc > 1 && std::string(argv[1]) == "--background") {
    std::printf("background %s\n", console::Background() ? "true" : "false");
    return 0;
  }
  console::Flush();  // before Setup: nothing to close
  auto closeLog = console::Setup(argc > 1 ? argv[1] : "");
  log::Print("before flush / 關閉前");
  log::Print("second line");
  closeLog();
  console::Flush();  // twice: harmless
  log::Print("after flush");
  std::puts("done");
  return 0;
}
