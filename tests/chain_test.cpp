// The chain module's strict readers and early refusals, without a node:
// hex quantities and data, contract addresses, the ABI's own errors, the
// insufficient-funds test, and the JSON-RPC client against replies no sound
// node sends.
#include <gtest/gtest.h>

#include <atomic>

#include "base/text.h"
#include "chain/abi.h"
#include "chain/chain.h"
#include "chain/rpc.h"
#include "chain/tx.h"
#include "digest/digest.h"
#include "support/rawserver.h"
#include "support/tlsserver.h"

namespace zent::chain {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::RawConn;
using testing::RawServer;

signer::Signer testKey() {
  signer::PrivateKeyBytes key{};
  key.fill(0x11);
  return signer::FromPrivateKey(key).value();
}

TEST(Quantity, ReadsOnlyCanonicalHex) {
  struct Case {
    std::string text;
    std::string want;  // decimal, or the error's ending
    bool ok;
  };
  const Case cases[] = {
      {"0x0", "0", true},
      {"0x1", "1", true},
      {"0xff", "255", true},
      {"0xFF", "255", true},
      {"0x10000000000000000", "18446744073709551616", true},
      {"0x" + std::string(64, 'f'),
       "115792089237316195423570985008687907853269984665640564039457584007913129639935", true},
      {"", "lacks the 0x prefix", false},
      {"0x", "has no digits", false},
      {"12", "lacks the 0x prefix", false},
      {"0X1", "lacks the 0x prefix", false},
      {"-0x1", "lacks the 0x prefix", false},
      {"0x00", "has a leading zero", false},
      {"0x01", "has a leading zero", false},
      {"0x1g", "has a character that is not a hexadecimal digit", false},
      {"0x 1", "has a character that is not a hexadecimal digit", false},
      {"0x1" + std::string(64, '0'), "exceeds 256 bits", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = ParseQuantity(c.text);
    if (c.ok) {
      ASSERT_TRUE(q.has_value()) << q.error().Message();
      EXPECT_EQ(q->str(), c.want);
      EXPECT_EQ(FormatQuantity(*q), ToLowerASCII(c.text));
    } else {
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(q.error().Message(), "hex quantity " + Quote(c.text) + " " + c.want);
    }
  }
}

TEST(Data, ReadsEvenHexWithItsPrefix) {
  EXPECT_EQ(ParseData("0x").value(), "");
  EXPECT_EQ(ParseData("0x00fF").value(), std::string("\x00\xff", 2));
  for (std::string bad : {"", "00", "0x0", "0xzz", "0x 0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseData(bad).has_value());
  }
}

TEST(Address, RefusesAnythingButTwentyBytesInOneCaseOrChecksumCase) {
  const std::string checksummed = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  for (const std::string& good :
       std::vector<std::string>{checksummed, ToLowerASCII(checksummed), "0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"}) {
    SCOPED_TRACE(good);
    auto a = ParseAddress(good);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(FormatAddress(*a), ToLowerASCII(checksummed));
  }
  struct Case {
    std::string text, error;
  };
  const Case bad[] = {
      {"", "address is empty"},
      {"5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "is not 0x and 40 hexadecimal digits"},
      {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1bea", "is not 0x and 40 hexadecimal digits"},
      {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed00", "is not 0x and 40 hexadecimal digits"},
      {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaeg", "is not 0x and 40 hexadecimal digits"},
      {" 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "is not 0x and 40 hexadecimal digits"},
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD", "fails its EIP-55 checksum"},
      {"0x" + std::string(40, '0'), "is zero"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddress(c.text);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().Message().ends_with(c.error)) << a.error().Message();
  }
}

TEST(NoGas, IsTheWordsInAnyCaseThroughWrapping) {
  struct Case {
    std::string text;
    bool noGas;
  };
  const Case cases[] = {
      {"insufficient funds for gas * price + value", true},
      {"Insufficient funds for gas * price + value: have 1 want 2", true},
      {"INSUFFICIENT FUNDS", true},
      {"sender has Insufficient Balance", true},
      {"insufficient fund", false},
      {"nonce too low", false},
      {"execution reverted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = Error::New(c.text);
    EXPECT_EQ(isNoGas(err), c.noGas);
    EXPECT_EQ(isNoGas(Wrapf(err, "estimate gas: {}", err)), c.noGas);
  }
  EXPECT_TRUE(isNoGas(ErrNoGas));
  EXPECT_FALSE(isNoGas(Error()));
}

TEST(ABI, RefusesWhatItCannotEncodeOrDecode) {
  struct Case {
    std::string text, error;
  };
  const Case bad[] = {
      {"{", "abi: not JSON"},
      {"{}", "abi: not a JSON array"},
      {R"([{"type":"function","inputs":[]}])", "abi: a function has no name"},
      {R"([{"type":"function","name":"f","inputs":[{"type":"uint256"}]}])",
       "abi: type \"uint256\" in inputs of f is not supported"},
      {R"([{"type":"function","name":"f","inputs":[{"name":"x"}]}])", "abi: a parameter in inputs of f has no type"},
      {R"([{"type":"function","name":"f","outputs":[{"type":"string"}]}])",
       "abi: f returns a string, which is not supported"},
      {R"([{"type":"function","name":"f"},{"type":"function","name":"f"}])", "abi: f is declared twice"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto abi = abi::ABI::Parse(c.text);
    ASSERT_FALSE(abi.has_value());
    EXPECT_EQ(abi.error().Message(), c.error);
  }
  // Events and errors are skipped, not refused.
  ASSERT_TRUE(abi::ABI::Parse(R"([{"type":"event","name":"E","inputs":[{"type":"uint256"}]}])").has_value());

  auto ledger = abi::ABI::Parse(kLedgerABI).value();
  EXPECT_EQ(ledger.Find("isRegistered")->signature, "isRegistered(address)");
  EXPECT_EQ(digest::Hex(ledger.Find("registerAgent")->selector), "ff17aca4");
  const abi::Value oneString[] = {std::string("x")};
  const abi::Value twoStrings[] = {std::string("x"), std::string("y")};
  EXPECT_EQ(ledger.Pack("isregistered", oneString).error().Message(), "abi: method \"isregistered\" not found");
  EXPECT_EQ(ledger.Pack("registerAgent", oneString).error().Message(), "abi: registerAgent takes 2 arguments, got 1");
  EXPECT_EQ(ledger.Pack("isRegistered", oneString).error().Message(),
            "abi: argument 1 of isRegistered is string, want address");
  EXPECT_TRUE(ledger.Pack("registerAgent", twoStrings).has_value());

  const std::string word(32, '\0');
  struct Reply {
    std::string data, error;
  };
  const Reply replies[] = {
      {"", "abi: the call returned no data while isRegistered expects 1 values"},
      {word.substr(1), "abi: 31 bytes of return data are too short for 1 values"},
      {word.substr(1) + "\x02", "abi: improperly encoded bool value"},
      {"\x01" + word.substr(1), "abi: improperly encoded bool value"},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(digest::Hex(digest::Bytes(r.data)));
    auto v = ledger.Unpack("isRegistered", r.data);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), r.error);
  }
  EXPECT_EQ(std::get<bool>(ledger.Unpack("isRegistered", word.substr(1) + "\x01").value()[0]), true);
}

TEST(Transaction, IsNeverSignedWithoutAChain) {
  signer::PrivateKeyBytes raw{};
  raw.fill(0x42);
  auto s = SignLegacy(LegacyTx{.gas = 21000, .to = ParseAddress("0x5FbDB2315678afecb367f032d93F642f64180aa3").value()}, 0,
                      signer::FromPrivateKey(raw).value());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "chain id is zero");
}

// A node that answers every request with `reply` (a complete HTTP response).
struct FixedNode {
  explicit FixedNode(std::string reply)
      : server([this, reply = std::move(reply)](RawConn& c) {
          if (c.ReadRequest().empty()) return;
          ++requests;
          c.Write(reply);
        }) {}
  std::atomic<int> requests{0};
  RawServer server;
};

Ledger testLedger() { return Ledger{.Contract = "0x5FbDB2315678afecb367f032d93F642f64180aa3", .ChainID = 1066}; }

TEST(EnsureRegistered, RefusesBadSettingsBeforeAskingTheNode) {
  FixedNode node(HttpResponse(500, "unused"));
  const auto key = testKey();
  struct Case {
    std::string name;
    Ledger ledger;
    std::string rpc, error;
  };
  const Case cases[] = {
      {"", testLedger(), node.server.url(), "agent name is empty"},
      {" \t\n", Ledger{}, "ftp://x", "agent name is empty"},
      {"ZENT GPU Worker", Ledger{.ChainID = 1066}, node.server.url(), "ledger contract: address is empty"},
      {"ZENT GPU Worker", Ledger{.Contract = "0x1234", .ChainID = 1066}, node.server.url(),
       "ledger contract: address \"0x1234\" is not 0x and 40 hexadecimal digits"},
      {"ZENT GPU Worker", Ledger{.Contract = testLedger().Contract}, node.server.url(), "ledger chain id is not set"},
      {"ZENT GPU Worker", testLedger(), "ftp://node", "dial rpc: no known transport for URL scheme \"ftp\""},
      {"ZENT GPU Worker", testLedger(), "node:8545", "dial rpc: no known transport for URL \"node:8545\""},
      {"ZENT GPU Worker", testLedger(), "https:///rpc/0", "dial rpc: URL \"https:///rpc/0\" has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Error err = EnsureRegistered(Background(), c.ledger, c.rpc, key, c.name, "https://example.org/gpu/worker.json");
    EXPECT_EQ(err.Message(), c.error);
  }
  EXPECT_EQ(node.requests.load(), 0);
}

TEST(RPC, MalformedRepliesAreErrorsWithTheirReason) {
  auto reply = [](const std::string& body) { return HttpResponse(200, body); };
  struct Case {
    std::string response, error;
  };
  const Case cases[] = {
      {reply("not json"), "invalid rpc reply: not a JSON object: not json"},
      {reply("[1]"), "invalid rpc reply: not a JSON object: [1]"},
      {reply(R"({"jsonrpc":"2.0","id":1})"), "invalid rpc reply: neither result nor error"},
      {reply(R"({"jsonrpc":"2.0","id":7,"result":"0x1"})"), "invalid rpc reply: id 7 answers request 1"},
      {reply(R"({"jsonrpc":"2.0","result":"0x1"})"), "invalid rpc reply: id (none) answers request 1"},
      {reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"header not found"}})"), "header not found"},
      {reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":""}})"), "json-rpc error -32601"},
      {reply(R"({"jsonrpc":"2.0","id":1,"error":"boom"})"),
       "invalid rpc reply: error member is not an object with a message: \"boom\""},
      {HttpResponse(502, "<html>Bad Gateway</html>", "text/html"), "rpc status 502: <html>Bad Gateway</html>"},
      {HttpResponse(503, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"rate limited"}})"),
       "rate limited"},
      {reply(std::string(rpc::kMaxReply + 1, ' ')), "invalid rpc reply: longer than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FixedNode node(c.response);
    auto cli = rpc::Client::Dial(node.server.url()).value();
    auto result = cli.Call(Background(), "eth_chainId", Json::array());
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error().Message(), c.error);
  }

  FixedNode node(reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"nonce too low"}})"));
  auto cli = rpc::Client::Dial(node.server.url()).value();
  auto result = cli.Call(Background(), "eth_sendRawTransaction", Json::array({"0x00"}));
  ASSERT_FALSE(result.has_value());
  const auto* detail = result.error().As<rpc::RPCError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, -32000);
}

TEST(RPC, UnreachableOrSilentNodeEndsTheCall) {
  std::string gone;
  {
    FixedNode node("");
    gone = node.server.url();
  }
  auto cli = rpc::Client::Dial(gone).value();
  auto result = cli.Call(Background(), "eth_chainId", Json::array());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Message().starts_with("Post \"" + gone + "\": ")) << result.error().Message();

  // A node that takes the request and never answers: the caller's context
  // ends the call.
  RawServer silent([](RawConn& c) {
    c.ReadRequest();
    c.WaitClosed();
  });
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  auto start = Clock::now();
  auto slow = rpc::Client::Dial(silent.url()).value().Call(ctx, "eth_chainId", Json::array());
  cancel();
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RPC, AnHTTPSNodeIsTrustedThroughTheDeploymentsCAFile) {
  testing::TempDir dir;
  testing::TestCA ca(dir.path() / "ca");
  ASSERT_TRUE(ca.Ok());
  testing::TlsServer node(ca, [](testing::TlsConn& c) {
    if (c.ReadRequest().empty()) return;
    c.Write(testing::HttpResponse(200, R"({"jsonrpc":"2.0","id":1,"result":"0x42a"})"));
    c.End();
  });
  ASSERT_TRUE(node.Ok());

  auto trusted = rpc::Client::Dial(node.url(), ca.CertFile().string()).value().Call(Background(), "eth_chainId",
                                                                                    Json::array());
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  EXPECT_EQ(*trusted, "0x42a");

  auto refused = rpc::Client::Dial(node.url()).value().Call(Background(), "eth_chainId", Json::array());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("Post \"" + node.url() + "\": ")) << refused.error().Message();
}

}  // namespace
}  // namespace zent::chain
