// Recursive-length prefix encoding, the serialisation of Ethereum
// transactions: byte strings, unsigned integers as their minimal big-endian
// bytes, and lists of already encoded items.
#pragma once

#include <span>

#include "chain/hex.h"

namespace zent::chain::rlp {

Bytes String(std::string_view bytes);
Bytes Uint(const Quantity& q);
// The items, each already encoded, as one list.
Bytes List(std::span<const Bytes> items);

}  // namespace zent::chain::rlp
