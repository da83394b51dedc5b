#include <sys/random.h>

#include <cerrno>

#include "signer/random.h"

namespace zent::signer {

Error fillRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    // Blocks only until the kernel's pool is first seeded.
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    out = out.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zent::signer
