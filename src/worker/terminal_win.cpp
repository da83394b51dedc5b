#include <windows.h>

#include "worker/worker.h"

namespace zent::worker {

bool hasConsole() { return GetConsoleWindow() != nullptr; }

}  // namespace zent::worker
