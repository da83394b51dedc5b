#include "chain/chain.h"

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

namespace {

// A call whose result must be a hex quantity.
Result<Quantity> callQuantity(const Context& ctx, rpc::Client& cli, std::string_view method, Json params) {
  auto result = cli.Call(ctx, method, std::move(params));
  if (!result) return Fail(result.error());
  if (!result->is_string()) return Fail(Errorf("invalid rpc reply: result {} is not a hex quantity", result->dump()));
  return ParseQuantity(result->get<std::string>());
}

// eth_call at the latest block, without a sender.
Result<Bytes> callContract(const Context& ctx, rpc::Client& cli, const signer::AddressBytes& to, const Bytes& data) {
  auto result = cli.Call(ctx, "eth_call", Json::array({{{"data", FormatData(data)}, {"to", FormatAddress(to)}}, "latest"}));
  if (!result) return Fail(result.error());
  if (!result->is_string()) return Fail(Errorf("invalid rpc reply: result {} is not hex data", result->dump()));
  return ParseData(result->get<std::string>());
}

enum class Mined { Pending, Succeeded, Reverted, Unreadable };

// One look at the receipt: Pending while the node has none, and with an
// error when the look failed; Unreadable with the reason when the receipt
// exists but makes no sense.
std::pair<Mined, Error> receiptStatus(const Context& ctx, rpc::Client& cli, const std::string& hash) {
  auto receipt = cli.Call(ctx, "eth_getTransactionReceipt", Json::array({hash}));
  if (!receipt) return {Mined::Pending, receipt.error()};
  if (receipt->is_null()) return {Mined::Pending, {}};
  if (!receipt->is_object() || !receipt->contains("status") || !(*receipt)["status"].is_string()) {
    return {Mined::Unreadable, Error::New("invalid rpc reply: the receipt has no status")};
  }
  auto status = ParseQuantity((*receipt)["status"].get<std::string>());
  if (!status) return {Mined::Unreadable, Wrapf(status.error(), "receipt status: {}", status.error())};
  return {*status == 1 ? Mined::Succeeded : Mined::Reverted, {}};
}

// Asks for the receipt every `ledger.PollEvery` until it exists or
// `ledger.MinedWait` passed. A failed look is asked again (the node may be
// restarting); an unreadable receipt ends the wait, as the transaction is
// mined and waiting longer would not help.
Result<Mined> waitMined(const Context& parent, rpc::Client& cli, const Ledger& ledger, const std::string& hash) {
  auto [ctx, cancel] = WithTimeout(parent, ledger.MinedWait);
  Result<Mined> outcome = Mined::Pending;
  while (outcome == Mined::Pending) {
    auto [state, err] = receiptStatus(ctx, cli, hash);
    if (state == Mined::Unreadable) {
      outcome = Fail(err);
    } else if (state != Mined::Pending) {
      outcome = state;
    } else if (!ctx.Sleep(ledger.PollEvery)) {
      outcome = Fail(ctx.Err());
    }
  }
  cancel();
  return outcome;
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

  auto mined = waitMined(ctx, cli, ledger, signed_->hash);
  if (!mined) return {signed_->hash, Wrapf(mined.error(), "wait mined: {}", mined.error())};
  if (*mined != Mined::Succeeded) return {signed_->hash, Error::New("registerAgent reverted")};
  return {signed_->hash, {}};
}

Error EnsureRegistered(const Context& ctx, const Ledger& ledger, std::string_view rpc, const signer::Signer& key,
                       std::string_view name, std::string_view metadataURI) {
  if (TrimSpace(name).empty()) return Error::New("agent name is empty");
  auto contract = ParseAddress(ledger.Contract);
  if (!contract) return Wrapf(contract.error(), "ledger contract: {}", contract.error());
  if (ledger.ChainID == 0) return Error::New("ledger chain id is not set");
  auto abi = abi::ABI::Parse(kLedgerABI);
  if (!abi) return Wrapf(abi.error(), "parse ledger abi: {}", abi.error());
  auto cli = rpc::Client::Dial(rpc, ledger.CAFile);
  if (!cli) return Wrapf(cli.error(), "dial rpc: {}", cli.error());

  const signer::AddressBytes& from = key.Address();
  const abi::Value agent[] = {from};
  auto query = abi->Pack("isRegistered", agent);
  if (!query) return query.error();
  auto answer = callContract(ctx, *cli, *contract, *query);
  if (!answer) return Wrapf(answer.error(), "isRegistered: {}", answer.error());
  auto values = abi->Unpack("isRegistered", *answer);
  if (!values) return Wrapf(values.error(), "decode isRegistered: {}", values.error());
  if (std::get<bool>(values->front())) return {};

  auto balance = callQuantity(ctx, *cli, "eth_getBalance", Json::array({FormatAddress(from), "latest"}));
  if (!balance) return Wrapf(balance.error(), "balance: {}", balance.error());
  if (*balance == 0) return ErrNoGas;

  const abi::Value args[] = {std::string(name), std::string(metadataURI)};
  auto call = abi->Pack("registerAgent", args);
  if (!call) return call.error();
  auto [hash, err] = transact(ctx, *cli, key, ledger, *contract, *call);
  if (isNoGas(err)) return ErrNoGas;
  return err;
}

}  // namespace zent::chain
