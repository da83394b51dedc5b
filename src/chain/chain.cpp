#include "chain/chain.h"

#include <functional>

#include "base/text.h"
#include "chain/abi.h"
#include "chain/tx.h"

namespace zent::chain {

const std::string_view kLedgerABI = R"([
  {"type":"function","name":"isRegistered","stateMutability":"view",
   "inputs":[{"name":"agent","type":"address"}],"outputs":[{"name":"","type":"bool"}]},
  {"type":"function","name":"registerAgent","stateMutability":"nonpayable",
   "inputs":[{"name":"name","type":"string"},{"name":"metadataURI","type":"string"}],"outputs":[]}
])";

const Error ErrNoGas = Error::New("insufficient funds for gas");
const Error ErrNoContract = Error::New("no contract at the ledger address");

namespace {

// A call's result read as a hex quantity.
Result<Quantity> quantityOf(const Result<Json>& result) {
  if (!result) return Fail(result.error());
  if (!result->is_string()) return Fail(Errorf("invalid rpc reply: result {} is not a hex quantity", result->dump()));
  return ParseQuantity(result->get<std::string>());
}

// A call whose result must be a hex quantity.
Result<Quantity> callQuantity(const Context& ctx, rpc::Client& cli, std::string_view method, Json params) {
  return quantityOf(cli.Call(ctx, method, std::move(params)));
}

// eth_call at the latest block, without a sender.
Result<Bytes> callContract(const Context& ctx, rpc::Client& cli, const signer::AddressBytes& to, const Bytes& data) {
  auto result = cli.Call(ctx, "eth_call", Json::array({{{"data", FormatData(data)}, {"to", FormatAddress(to)}}, "latest"}));
  if (!result) return Fail(result.error());
  if (!result->is_string()) return Fail(Errorf("invalid rpc reply: result {} is not hex data", result->dump()));
  return ParseData(result->get<std::string>());
}

// One look at something the node is asked about until it is so: true when
// it is, false while it is not yet (or the look failed and is worth another,
// the node may be restarting), an error when asking again cannot help.
using Look = std::function<Result<bool>(const Context&)>;

// Looks every `ledger.PollEvery` until `look` says so, fails, or
// `ledger.MinedWait` has passed.
Error pollUntil(const Context& parent, const Ledger& ledger, const Look& look) {
  auto [ctx, cancel] = WithTimeout(parent, ledger.MinedWait);
  Error outcome;
  for (;;) {
    auto done = look(ctx);
    if (!done) {
      outcome = done.error();
      break;
    }
    if (*done) break;
    if (!ctx.Sleep(ledger.PollEvery)) {
      outcome = ctx.Err();
      break;
    }
  }
  cancel();
  return outcome;
}

// Waits for the receipt of `hash`: true when the transaction succeeded,
// false when it reverted. A receipt that exists but makes no sense ends the
// wait, as the transaction is mined and waiting longer would not help.
Result<bool> waitMined(const Context& ctx, rpc::Client& cli, const Ledger& ledger, const std::string& hash) {
  bool succeeded = false;
  Error err = pollUntil(ctx, ledger, [&](const Context& c) -> Result<bool> {
    auto receipt = cli.Call(c, "eth_getTransactionReceipt", Json::array({hash}));
    if (!receipt || receipt->is_null()) return false;
    if (!receipt->is_object() || !receipt->contains("status") || !(*receipt)["status"].is_string()) {
      return Fail(Error::New("invalid rpc reply: the receipt has no status"));
    }
    auto status = ParseQuantity((*receipt)["status"].get<std::string>());
    if (!status) return Fail(Wrapf(status.error(), "receipt status: {}", status.error()));
    succeeded = *status == 1;
    return true;
  });
  if (err) return Fail(err);
  return succeeded;
}

// Returns once no transaction of `from` is waiting to be mined: the count
// of its transactions the node holds, pending ones included, against the
// count of those mined. An earlier registration whose wait timed out may
// still be among them, and a second one signed now would be paid for too.
Error awaitNothingPending(const Context& ctx, rpc::Client& cli, const Ledger& ledger, const std::string& from) {
  auto pending = callQuantity(ctx, cli, "eth_getTransactionCount", Json::array({from, "pending"}));
  if (!pending) return Wrapf(pending.error(), "pending nonce: {}", pending.error());
  Error err = pollUntil(ctx, ledger, [&](const Context& c) -> Result<bool> {
    auto mined = cli.Call(c, "eth_getTransactionCount", Json::array({from, "latest"}));
    if (!mined) return false;
    auto count = quantityOf(mined);
    if (!count) return Fail(Wrapf(count.error(), "mined nonce: {}", count.error()));
    return *count >= *pending;
  });
  return err ? Wrapf(err, "wait pending: {}", err) : Error();
}

// Asks the ledger whether `from` is registered.
Result<bool> askRegistered(const Context& ctx, rpc::Client& cli, const abi::ABI& abi,
                           const signer::AddressBytes& contract, const signer::AddressBytes& from) {
  const abi::Value agent[] = {from};
  auto query = abi.Pack("isRegistered", agent);
  if (!query) return Fail(query.error());
  auto answer = callContract(ctx, cli, contract, *query);
  if (!answer) return Fail(Wrapf(answer.error(), "isRegistered: {}", answer.error()));
  if (answer->empty()) {
    // A call to an address without code returns nothing: a ledger address
    // on the wrong chain, or a typo. Asking again in minutes cannot mend it.
    auto code = cli.Call(ctx, "eth_getCode", Json::array({FormatAddress(contract), "latest"}));
    if (code && code->is_string()) {
      auto bytes = ParseData(code->get<std::string>());
      if (bytes && bytes->empty()) {
        return Fail(Wrapf(ErrNoContract, "ledger contract {} has no code on this node's chain", FormatAddress(contract)));
      }
    }
  }
  auto values = abi.Unpack("isRegistered", *answer);
  if (!values) return Fail(Wrapf(values.error(), "decode isRegistered: {}", values.error()));
  return std::get<bool>(values->front());
}

// What the settings give before anything is asked of the node.
struct Settled {
  signer::AddressBytes contract;
  rpc::Client cli;
};

Result<Settled> settle(const Ledger& ledger, std::string_view rpc, std::string_view name) {
  if (TrimSpace(name).empty()) return Fail(Error::New("agent name is empty"));
  auto contract = ParseAddress(ledger.Contract);
  if (!contract) return Fail(Wrapf(contract.error(), "ledger contract: {}", contract.error()));
  if (ledger.ChainID == 0) return Fail(Error::New("ledger chain id is not set"));
  auto cli = rpc::Client::Dial(rpc, ledger.CAFile);
  if (!cli) return Fail(Wrapf(cli.error(), "dial rpc: {}", cli.error()));
  return Settled{*contract, std::move(*cli)};
}

}  // namespace

bool isNoGas(const Error& err) {
  if (!err) return false;
  std::string text = ToLowerASCII(err.Message());
  return text.find("insufficient funds") != std::string::npos || text.find("insufficient balance") != std::string::npos;
}

std::pair<std::string, Error> transact(const Context& ctx, rpc::Client& cli, const signer::Signer& key,
                                       const Ledger& ledger, const signer::AddressBytes& to, const Bytes& data) {
  const std::string from = FormatAddress(key.Address());
  auto estimate = callQuantity(ctx, cli, "eth_estimateGas",
                               Json::array({{{"data", FormatData(data)}, {"from", from}, {"to", FormatAddress(to)}}}));
  if (!estimate) return {"", Wrapf(estimate.error(), "estimate gas: {}", estimate.error())};
  auto nonce = callQuantity(ctx, cli, "eth_getTransactionCount", Json::array({from, "pending"}));
  if (!nonce) return {"", Wrapf(nonce.error(), "nonce: {}", nonce.error())};
  auto price = callQuantity(ctx, cli, "eth_gasPrice", Json::array());
  if (!price) return {"", Wrapf(price.error(), "gas price: {}", price.error())};

  // A third more than the estimate: the state may change before it is mined.
  LegacyTx tx{.nonce = *nonce, .gasPrice = *price, .gas = *estimate + *estimate / 3, .to = to, .value = 0, .data = data};
  auto signed_ = SignLegacy(tx, ledger.ChainID, key);
  if (!signed_) return {"", Wrapf(signed_.error(), "sign tx: {}", signed_.error())};

  auto sent = cli.Call(ctx, "eth_sendRawTransaction", Json::array({FormatData(signed_->raw)}));
  if (!sent) return {"", Wrapf(sent.error(), "broadcast registerAgent: {}", sent.error())};

  auto succeeded = waitMined(ctx, cli, ledger, signed_->hash);
  if (!succeeded) return {signed_->hash, Wrapf(succeeded.error(), "wait mined: {}", succeeded.error())};
  if (!*succeeded) return {signed_->hash, Error::New("registerAgent reverted")};
  return {signed_->hash, {}};
}

Error CheckSettings(const Ledger& ledger, std::string_view rpc, std::string_view name) {
  auto settled = settle(ledger, rpc, name);
  return settled ? Error() : settled.error();
}

Error EnsureRegistered(const Context& ctx, const Ledger& ledger, std::string_view rpc, const signer::Signer& key,
                       std::string_view name, std::string_view metadataURI) {
  auto settled = settle(ledger, rpc, name);
  if (!settled) return settled.error();
  auto& [contract, cli] = *settled;
  auto abi = abi::ABI::Parse(kLedgerABI);
  if (!abi) return Wrapf(abi.error(), "parse ledger abi: {}", abi.error());

  const signer::AddressBytes& from = key.Address();
  auto registered = askRegistered(ctx, cli, *abi, contract, from);
  if (!registered) return registered.error();
  if (*registered) return {};

  auto balance = callQuantity(ctx, cli, "eth_getBalance", Json::array({FormatAddress(from), "latest"}));
  if (!balance) return Wrapf(balance.error(), "balance: {}", balance.error());
  if (*balance == 0) return ErrNoGas;

  if (Error err = awaitNothingPending(ctx, cli, ledger, FormatAddress(from))) return err;
  // Asked again: an earlier registration may have been mined since the
  // first answer, whether it was pending above or not.
  registered = askRegistered(ctx, cli, *abi, contract, from);
  if (!registered) return registered.error();
  if (*registered) return {};

  const abi::Value args[] = {std::string(name), std::string(metadataURI)};
  auto call = abi->Pack("registerAgent", args);
  if (!call) return call.error();
  auto [hash, err] = transact(ctx, cli, key, ledger, contract, *call);
  if (isNoGas(err)) return ErrNoGas;
  return err;
}

}  // namespace zent::chain
