// anvil (npm @foundry-rs/anvil-linux-amd64, from tests/peers) as the chain
// node of the tests, with the tests' own ledger contract
// (tests/data/ledger), and a JSON-RPC proxy that records what the worker
// asks and can answer in the node's place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/child.h"
#include "support/rawserver.h"

namespace zent::testing {

class Anvil {
 public:
  // Starts anvil on a free loopback port with `args` added ("--chain-id",
  // "1066"). A start that fails is a test failure; check Started().
  explicit Anvil(const std::vector<std::string>& args = {});
  bool Started() const { return !url_.empty(); }
  const std::string& URL() const { return url_; }

  // A call that must succeed: its result, or null after a test failure.
  Json Call(const std::string& method, Json params);
  // The first of anvil's funded, unlocked accounts.
  std::string Dev();
  // Deploys the test ledger; its address. With refusePaid it reverts every
  // registration that pays for its gas.
  std::string DeployLedger(bool refusePaid = false);
  void SetBalance(const std::string& address, const std::string& weiHex);
  void SetAutomine(bool on);
  void Mine();
  // Transactions mined from `address` so far.
  uint64_t Nonce(const std::string& address);
  bool IsRegistered(const std::string& ledger, const std::string& agent);
  // What the ledger stored for `agent`.
  std::string AgentName(const std::string& ledger, const std::string& agent);
  std::string AgentMetadata(const std::string& ledger, const std::string& agent);

 private:
  std::string callString(const std::string& ledger, const std::string& signature, const std::string& agent);

  std::unique_ptr<TestProgram> proc_;
  std::string url_;
};

// Forwards JSON-RPC requests to a node and records them. `answer` may reply
// in the node's place: given a request, a complete HTTP response, or none
// to forward it.
class RpcProxy {
 public:
  using Answer = std::function<std::optional<std::string>(const Json& request)>;
  RpcProxy(std::string upstream, Answer answer = nullptr);

  std::string URL() const { return server_.url(); }
  // The methods asked so far, in order.
  std::vector<std::string> Methods() const;
  // The node's result for the last request of `method` that was forwarded.
  Json LastResult(const std::string& method) const;

 private:
  void serve(RawConn& conn);

  std::string upstream_;
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> methods_;
  std::vector<std::pair<std::string, Json>> results_;
  // Last: it starts serving at once.
  RawServer server_;
};

// Complete HTTP responses for RpcProxy's Answer: a JSON-RPC reply with this
// result to `request`, and an error reply.
std::string RpcResult(const Json& request, const Json& result);
std::string RpcErrorReply(const Json& request, int code, const std::string& message);

}  // namespace zent::testing
