// The hexadecimal texts of the chain's JSON-RPC interface, read strictly: a
// node's reply decides whether the worker pays, so nothing is guessed. A
// quantity is "0x" and its digits without leading zeros ("0x0" for zero),
// at most 256 bits; data is "0x" and an even number of digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/error.h"
#include "signer/signer.h"

namespace zent::chain {

// Balances, gas prices and chain IDs may exceed 64 bits.
using Quantity = boost::multiprecision::uint256_t;
// Raw bytes (call data, encoded transactions) kept in a string.
using Bytes = std::string;

Result<Quantity> ParseQuantity(std::string_view text);
// "0x" and lower-case digits without leading zeros.
std::string FormatQuantity(const Quantity& q);

Result<Bytes> ParseData(std::string_view text);
// "0x" and two lower-case digits per byte.
std::string FormatData(std::string_view bytes);

// The big-endian bytes of `q` without leading zeros; empty for zero.
Bytes MinimalBytes(const Quantity& q);
// `q` as one 32-byte big-endian word.
Bytes Word(const Quantity& q);

// A contract address: "0x" and 40 digits, all of one case or in correct
// EIP-55 checksum case, and not zero. Mixed case that fails the checksum is
// a typo and is refused.
Result<signer::AddressBytes> ParseAddress(std::string_view text);
// "0x" and 40 lower-case digits, as JSON-RPC parameters take it.
std::string FormatAddress(const signer::AddressBytes& addr);

}  // namespace zent::chain
