#include <windows.h>
#include <bcrypt.h>

#include "signer/random.h"

namespace zent::signer {

Error fillRandom(std::span<uint8_t> out) {
  NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return Errorf("BCryptGenRandom: status 0x{:08x}", static_cast<uint32_t>(status));
  return {};
}

}  // namespace zent::signer
