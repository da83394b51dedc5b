// The single-instance lock's Windows internals that the Windows tests reach.
#pragma once

#include <cstdint>

namespace zent::instance {

// The process id the worker holding this user's lock published when it took
// the lock; 0 when no worker holds it or it published none.
uint32_t firstWorkerProcess();

}  // namespace zent::instance
