// The single-instance lock's Windows internals that the Windows tests reach.
#pragma once

#include <cstdint>
#include <string>

namespace zent::instance {

// The process id the worker holding this user's lock published when it took
// the lock; 0 when no worker holds it or it published none.
uint32_t firstWorkerProcess();

// The user SID (its text form) of the process behind the handle `process`;
// empty when its token cannot be read.
std::string processUser(void* process);

}  // namespace zent::instance
