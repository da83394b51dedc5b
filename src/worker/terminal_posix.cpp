#include <unistd.h>

#include "worker/worker.h"

namespace zent::worker {

// A worker started from a shell has a terminal on standard input or standard
// error; one started by the desktop's autostart or a service manager has none.
bool hasConsole() { return isatty(STDIN_FILENO) || isatty(STDERR_FILENO); }

}  // namespace zent::worker
