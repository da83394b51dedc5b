// Waiting in tests for something another process or thread brings about.
#pragma once

#include <chrono>

#include "base/context.h"

namespace zent::testing {

// Checks `cond` every few milliseconds until it holds (true) or `limit`
// passes (false).
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  while (!cond()) {
    if (!ctx.Sleep(std::chrono::milliseconds(5))) return false;
  }
  cancel();
  return true;
}

}  // namespace zent::testing
