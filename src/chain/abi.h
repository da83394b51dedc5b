// The Ethereum contract ABI for the few types the ledger's functions use:
// a JSON ABI text read into its functions, call data packed from a
// function's name and arguments (the 4-byte selector from the Keccak-256 of
// the canonical signature, then 32-byte words, strings by offset and
// length), and the static return values of a call unpacked.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chain/hex.h"

namespace zent::chain::abi {

enum class Type { Address, Bool, String };

// An address, a bool or a string (its UTF-8 bytes).
using Value = std::variant<signer::AddressBytes, bool, std::string>;

struct Function {
  std::string name;
  std::vector<Type> inputs{};
  // Static types only: nothing the ledger returns needs more.
  std::vector<Type> outputs{};
  // "name(type,type)".
  std::string signature{};
  std::array<uint8_t, 4> selector{};
};

class ABI {
 public:
  // The "function" entries of a JSON ABI; other entries (events, errors,
  // constructor) are skipped. Errors name the entry at fault.
  static Result<ABI> Parse(std::string_view json);

  const Function* Find(std::string_view name) const;
  // Selector and arguments of a call to `method`.
  Result<Bytes> Pack(std::string_view method, std::span<const Value> args) const;
  // The return values of `method` from a call's return data.
  Result<std::vector<Value>> Unpack(std::string_view method, std::string_view data) const;

 private:
  std::vector<Function> functions_;
};

}  // namespace zent::chain::abi
