// The worker's registration as an agent on the ledger contract: asked of
// the contract first, and paid for by one signed legacy transaction only
// when the worker's address is not registered yet and holds a balance.
// Every attempt opens its own connection to the node and shares nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "chain/hex.h"
#include "chain/rpc.h"
#include "signer/signer.h"

namespace zent::chain {

// The ledger's JSON ABI as the program carries it: isRegistered(address)
// returning a bool, and registerAgent(string name, string metadataURI).
extern const std::string_view kLedgerABI;

// The longest wait for a sent transaction to be mined.
inline constexpr Duration chainWait = std::chrono::seconds(240);

// "insufficient funds for gas": the address is not registered and cannot
// pay for the transaction that would register it.
extern const Error ErrNoGas;

// The ledger's address holds no contract on the node's chain (a wrong
// chain or address in the settings): asking again cannot mend it.
extern const Error ErrNoContract;

// Where the ledger lives (values of the deployment) and how its receipts
// are awaited.
struct Ledger {
  // "0x" and 40 hexadecimal digits. Empty or malformed is refused before
  // anything is asked of the node: no transaction goes to a guessed address.
  std::string Contract{};
  // The chain the transaction is signed for (EIP-155); zero is refused.
  uint64_t ChainID = 0;
  // PEM certificates the node's HTTPS certificate may chain to besides the
  // system's store (the deployment's ca_file); empty for the store alone.
  std::string CAFile{};
  // Also the longest wait for a transaction sent earlier that is still
  // pending.
  Duration MinedWait = chainWait;
  // How often the node is asked for the receipt or the mined nonce.
  Duration PollEvery = std::chrono::seconds(1);
};

// What is wrong with the settings a registration needs before it asks the
// node anything (the agent name, the ledger's contract and chain, the node's
// URL); no error when nothing is. The settings do not change while the
// worker runs, so asking the node again cannot mend what this finds.
Error CheckSettings(const Ledger& ledger, std::string_view rpc, std::string_view name);

// No error when the address of `key` is registered on the ledger, already
// or by the transaction sent now; ErrNoGas when it is not and cannot pay;
// ErrNoContract (wrapped) when the ledger's address has no code;
// another error, wrapped with the step that failed, otherwise. A transaction
// of the address still waiting to be mined (an earlier registration whose
// wait ran out, say) is waited for, up to `ledger.MinedWait`, and the ledger
// asked again before anything is signed: "wait pending: ..." when it is not
// mined in time, and nothing is sent.
Error EnsureRegistered(const Context& ctx, const Ledger& ledger, std::string_view rpc, const signer::Signer& key,
                       std::string_view name, std::string_view metadataURI);

// Builds, signs, sends and awaits one contract call to `to`. The hash
// ("0x" and 64 lower-case digits) is given whenever the transaction was
// sent, also with an error.
std::pair<std::string, Error> transact(const Context& ctx, rpc::Client& cli, const signer::Signer& key,
                                       const Ledger& ledger, const signer::AddressBytes& to, const Bytes& data);

// The error's text, lower-cased, says "insufficient funds" or
// "insufficient balance": nodes word the same refusal in many ways.
bool isNoGas(const Error& err);

}  // namespace zent::chain
