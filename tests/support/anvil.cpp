#include "support/anvil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chain/hex.h"
#include "chain/rpc.h"
#include "digest/digest.h"
#include "base/text.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string word(std::string_view hex40) { return std::string(24, '0') + std::string(hex40.substr(2)); }

std::string selector(const std::string& signature) {
  return digest::Hex(digest::Keccak256(signature)).substr(0, 8);
}

}  // namespace

Anvil::Anvil(const std::vector<std::string>& args) {
  const fs::path exe = SourceDir() / "tests/peers/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
  if (!fs::exists(exe)) {
    ADD_FAILURE() << exe << " is missing: run scripts/install-deps.sh";
    return;
  }
  std::vector<std::string> argv = {exe.string(), "--host", "127.0.0.1", "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<TestProgram>(argv);
  // The banner ends with the address it listens on.
  while (auto line = proc_->ReadLine()) {
    if (line->starts_with("Listening on ")) {
      url_ = "http://" + line->substr(13);
      return;
    }
  }
  ADD_FAILURE() << "anvil did not say where it listens";
}

Json Anvil::Call(const std::string& method, Json params) {
  auto cli = chain::rpc::Client::Dial(url_);
  if (!cli) {
    ADD_FAILURE() << cli.error().Message();
    return Json();
  }
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto result = cli->Call(ctx, method, std::move(params));
  cancel();
  if (!result) {
    ADD_FAILURE() << method << ": " << result.error().Message();
    return Json();
  }
  return *result;
}

std::string Anvil::Dev() { return Call("eth_accounts", Json::array())[0].get<std::string>(); }

std::string Anvil::DeployLedger(bool refusePaid) {
  std::string code(TrimSpace(ReadFile(SourceDir() / "tests/data/ledger/TestLedger.bin")));
  // The constructor's one argument, a bool word, follows the code.
  code += std::string(63, '0') + (refusePaid ? "1" : "0");
  Json hash = Call("eth_sendTransaction", Json::array({{{"from", Dev()}, {"data", "0x" + code}}}));
  // anvil mines in the background: the receipt may come a moment later.
  Json receipt;
  Eventually([&] {
    receipt = Call("eth_getTransactionReceipt", Json::array({hash}));
    return !receipt.is_null();
  });
  if (!receipt.is_object() || receipt["status"] != "0x1") {
    ADD_FAILURE() << "the ledger was not deployed: " << receipt.dump();
    return "";
  }
  return receipt["contractAddress"].get<std::string>();
}

void Anvil::SetBalance(const std::string& address, const std::string& weiHex) {
  Call("anvil_setBalance", Json::array({address, weiHex}));
}

void Anvil::SetAutomine(bool on) { Call("evm_setAutomine", Json::array({on})); }

void Anvil::Mine() { Call("evm_mine", Json::array()); }

uint64_t Anvil::Nonce(const std::string& address) {
  Json n = Call("eth_getTransactionCount", Json::array({address, "latest"}));
  auto q = chain::ParseQuantity(n.is_string() ? n.get<std::string>() : "");
  EXPECT_TRUE(q.has_value()) << n.dump();
  return q ? static_cast<uint64_t>(*q) : 0;
}

bool Anvil::IsRegistered(const std::string& ledger, const std::string& agent) {
  Json r = Call("eth_call", Json::array({{{"to", ledger}, {"data", "0x" + selector("isRegistered(address)") + word(agent)}},
                                         "latest"}));
  return r == "0x" + std::string(63, '0') + "1";
}

std::string Anvil::callString(const std::string& ledger, const std::string& signature, const std::string& agent) {
  Json r = Call("eth_call", Json::array({{{"to", ledger}, {"data", "0x" + selector(signature) + word(agent)}}, "latest"}));
  auto data = chain::ParseData(r.is_string() ? r.get<std::string>() : "");
  if (!data || data->size() < 64) {
    ADD_FAILURE() << signature << " returned " << r.dump();
    return "";
  }
  // One string: its offset (0x20), its length, its bytes.
  size_t length = 0;
  for (size_t i = 56; i < 64; ++i) length = length << 8 | static_cast<uint8_t>((*data)[i]);
  return data->substr(64, length);
}

std::string Anvil::AgentName(const std::string& ledger, const std::string& agent) {
  return callString(ledger, "agentName(address)", agent);
}

std::string Anvil::AgentMetadata(const std::string& ledger, const std::string& agent) {
  return callString(ledger, "agentMetadata(address)", agent);
}

RpcProxy::RpcProxy(std::string upstream, Answer answer)
    : upstream_(std::move(upstream)), answer_(std::move(answer)), server_([this](RawConn& c) { serve(c); }) {}

std::vector<std::string> RpcProxy::Methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

Json RpcProxy::LastResult(const std::string& method) const {
  std::lock_guard lock(mu_);
  for (auto it = results_.rbegin(); it != results_.rend(); ++it) {
    if (it->first == method) return it->second;
  }
  return Json();
}

void RpcProxy::serve(RawConn& conn) {
  std::string raw = conn.ReadRequest();
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return;
  std::string body = raw.substr(split + 4);
  Json request = Json::parse(body, nullptr, false);
  std::string method = request.is_object() && request["method"].is_string() ? request["method"].get<std::string>() : "";
  {
    std::lock_guard lock(mu_);
    methods_.push_back(method);
  }
  if (answer_) {
    if (auto reply = answer_(request)) {
      conn.Write(*reply);
      return;
    }
  }
  auto cli = chain::rpc::Client::Dial(upstream_);
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto result = cli->Call(ctx, method, request.value("params", Json::array()));
  cancel();
  if (!result) {
    const auto* e = result.error().As<chain::rpc::RPCError>();
    conn.Write(RpcErrorReply(request, e ? static_cast<int>(e->code) : -32603, e ? e->message : result.error().Message()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    results_.emplace_back(method, *result);
  }
  conn.Write(RpcResult(request, *result));
}

std::string RpcResult(const Json& request, const Json& result) {
  return HttpResponse(200, Json{{"id", request.value("id", Json())}, {"jsonrpc", "2.0"}, {"result", result}}.dump());
}

std::string RpcErrorReply(const Json& request, int code, const std::string& message) {
  return HttpResponse(
      200, Json{{"error", {{"code", code}, {"message", message}}}, {"id", request.value("id", Json())}, {"jsonrpc", "2.0"}}
               .dump());
}

}  // namespace zent::testing
