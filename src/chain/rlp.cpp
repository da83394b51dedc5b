#include "chain/rlp.h"

namespace zent::chain::rlp {

namespace {

// The prefix of a payload of `size` bytes: `base` + size up to 55 bytes,
// else `base` + 55 + the length of the size, then the size itself.
Bytes prefix(size_t size, uint8_t base) {
  if (size <= 55) return Bytes(1, static_cast<char>(base + size));
  Bytes len = MinimalBytes(Quantity(size));
  return static_cast<char>(base + 55 + len.size()) + len;
}

}  // namespace

Bytes String(std::string_view bytes) {
  if (bytes.size() == 1 && static_cast<uint8_t>(bytes[0]) < 0x80) return Bytes(bytes);
  return prefix(bytes.size(), 0x80) + Bytes(bytes);
}

Bytes Uint(const Quantity& q) { return String(MinimalBytes(q)); }

Bytes List(std::span<const Bytes> items) {
  size_t size = 0;
  for (const Bytes& item : items) size += item.size();
  Bytes out = prefix(size, 0xc0);
  out.reserve(out.size() + size);
  for (const Bytes& item : items) out += item;
  return out;
}

}  // namespace zent::chain::rlp
