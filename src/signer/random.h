// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace zent::signer {

Error fillRandom(std::span<uint8_t> out);

}  // namespace zent::signer
