// Legacy (pre-EIP-1559) transactions signed for one chain by EIP-155: the
// signing hash covers the chain ID, and v = chain ID × 2 + 35 + recovery id,
// so the transaction cannot be replayed on another chain.
#pragma once

#include <cstdint>
#include <string>

#include "chain/hex.h"
#include "signer/signer.h"

namespace zent::chain {

struct LegacyTx {
  Quantity nonce = 0;
  Quantity gasPrice = 0;
  Quantity gas = 0;
  signer::AddressBytes to{};
  Quantity value = 0;
  Bytes data{};
};

struct SignedTx {
  // What eth_sendRawTransaction takes, as bytes.
  Bytes raw;
  // "0x" and 64 lower-case digits: Keccak-256 of `raw`.
  std::string hash{};
};

// Errors: "chain id is zero" (a signature without a chain could be replayed
// anywhere) and what the signer reports.
Result<SignedTx> SignLegacy(const LegacyTx& tx, uint64_t chainID, const signer::Signer& key);

}  // namespace zent::chain
