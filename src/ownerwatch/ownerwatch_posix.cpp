#include <unistd.h>

#include "ownerwatch/ownerwatch.h"

namespace zent::ownerwatch::detail {

// No desktop shell to ask: a full-screen program on Linux shows up in
// nvidia-smi's list like any other.
bool hostFullScreen() { return false; }

int64_t selfPID() { return static_cast<int64_t>(::getpid()); }

}  // namespace zent::ownerwatch::detail
