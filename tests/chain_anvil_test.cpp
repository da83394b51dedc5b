// The ledger registration against a real node: anvil with the tests' own
// ledger contract, reached through a proxy that records every request and
// can answer in the node's place.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "chain/chain.h"
#include "digest/digest.h"
#include "support/anvil.h"
#include "support/eventually.h"

namespace zent::chain {
namespace {

using namespace std::chrono_literals;
using testing::Anvil;
using testing::RpcErrorReply;
using testing::RpcProxy;
using testing::RpcResult;
using Methods = std::vector<std::string>;

constexpr uint64_t kChainID = 1066;
constexpr const char* kOneEther = "0xde0b6b3a7640000";
constexpr const char* kMetadata = "https://zent.network/gpu/worker.json";

class ChainAnvilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { anvil_ = std::make_unique<Anvil>(std::vector<std::string>{"--chain-id", "1066"}); }
  static void TearDownTestSuite() { anvil_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(anvil_->Started());
    ledger_ = Ledger{.Contract = anvil_->DeployLedger(), .ChainID = kChainID};
  }
  // Whatever a test left pending is mined before the next one.
  void TearDown() override {
    anvil_->SetAutomine(true);
    anvil_->Mine();
  }

  // A key of this test's own, so no test sees another's registration.
  static signer::Signer Key(std::string_view salt = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto seed = digest::Keccak256(std::string(info->name()) + "/" + std::string(salt));
    return signer::FromPrivateKey(seed).value();
  }
  static std::string Addr(const signer::Signer& key) { return FormatAddress(key.Address()); }
  static signer::Signer FundedKey(std::string_view salt = "") {
    auto key = Key(salt);
    anvil_->SetBalance(Addr(key), kOneEther);
    return key;
  }

  Error Ensure(const RpcProxy& proxy, const signer::Signer& key, const Context& ctx = Background()) {
    return EnsureRegistered(ctx, ledger_, proxy.URL(), key, "ZENT GPU Worker 多語言", kMetadata);
  }
  // The mined transaction that the proxy saw sent.
  Json SentTx(const RpcProxy& proxy) {
    return anvil_->Call("eth_getTransactionByHash", Json::array({proxy.LastResult("eth_sendRawTransaction")}));
  }

  static inline std::unique_ptr<Anvil> anvil_;
  Ledger ledger_;
};

TEST_F(ChainAnvilTest, FundedAddressRegistersWithOneTransactionAndOnlyAsksAfterwards) {
  auto key = FundedKey();
  RpcProxy proxy(anvil_->URL());
  ASSERT_FALSE(Ensure(proxy, key));

  // Nothing of the address pending (its counts of pending and of mined
  // transactions agree), so the ledger is asked once more and then paid.
  Methods asked = proxy.Methods();
  ASSERT_GE(asked.size(), 10u);
  EXPECT_EQ(Methods(asked.begin(), asked.begin() + 10),
            (Methods{"eth_call", "eth_getBalance", "eth_getTransactionCount", "eth_getTransactionCount", "eth_call",
                     "eth_estimateGas", "eth_getTransactionCount", "eth_gasPrice", "eth_sendRawTransaction",
                     "eth_getTransactionReceipt"}));
  EXPECT_EQ(anvil_->Nonce(Addr(key)), 1u);
  EXPECT_TRUE(anvil_->IsRegistered(ledger_.Contract, Addr(key)));
  EXPECT_EQ(anvil_->AgentName(ledger_.Contract, Addr(key)), "ZENT GPU Worker 多語言");
  EXPECT_EQ(anvil_->AgentMetadata(ledger_.Contract, Addr(key)), kMetadata);

  Json tx = SentTx(proxy);
  auto estimate = ParseQuantity(proxy.LastResult("eth_estimateGas").get<std::string>()).value();
  EXPECT_EQ(tx["gas"], FormatQuantity(estimate + estimate / 3));
  EXPECT_EQ(tx["type"], "0x0");
  EXPECT_EQ(tx["chainId"], FormatQuantity(kChainID));
  EXPECT_EQ(tx["from"], Addr(key));
  EXPECT_EQ(tx["to"], ToLowerASCII(ledger_.Contract));
  EXPECT_EQ(tx["gasPrice"], proxy.LastResult("eth_gasPrice"));
  EXPECT_EQ(tx["value"], "0x0");

  RpcProxy again(anvil_->URL());
  ASSERT_FALSE(Ensure(again, key));
  EXPECT_EQ(again.Methods(), Methods{"eth_call"});
  EXPECT_EQ(anvil_->Nonce(Addr(key)), 1u);
}

TEST_F(ChainAnvilTest, GasLimitIsTheEstimateAndAThird) {
  const std::pair<const char*, const char*> cases[] = {{"0x15f90", "0x1d4c0"},   // 90 000 -> 120 000
                                                       {"0x186a0", "0x208d5"}};  // 100 000 -> 133 333
  for (const auto& [estimate, limit] : cases) {
    SCOPED_TRACE(estimate);
    auto key = FundedKey(estimate);
    RpcProxy proxy(anvil_->URL(), [estimate](const Json& req) -> std::optional<std::string> {
      if (req["method"] == "eth_estimateGas") return RpcResult(req, estimate);
      return std::nullopt;
    });
    // Short texts: the registration fits in the smaller limit.
    ASSERT_FALSE(EnsureRegistered(Background(), ledger_, proxy.URL(), key, "w", "u"));
    EXPECT_EQ(SentTx(proxy)["gas"], limit);
  }
}

TEST_F(ChainAnvilTest, ZeroBalanceMakesOneCallAndOneBalanceQuery) {
  auto key = Key();
  RpcProxy proxy(anvil_->URL());
  Error err = Ensure(proxy, key);
  EXPECT_TRUE(Is(err, ErrNoGas)) << err.Message();
  EXPECT_EQ(err.Message(), "insufficient funds for gas");
  EXPECT_EQ(proxy.Methods(), (Methods{"eth_call", "eth_getBalance"}));
}

TEST_F(ChainAnvilTest, RevertedRegistrationIsReportedAfterItWasMined) {
  ledger_.Contract = anvil_->DeployLedger(/*refusePaid=*/true);
  auto key = FundedKey();
  RpcProxy proxy(anvil_->URL());
  EXPECT_EQ(Ensure(proxy, key).Message(), "registerAgent reverted");
  EXPECT_EQ(anvil_->Nonce(Addr(key)), 1u);
  EXPECT_FALSE(anvil_->IsRegistered(ledger_.Contract, Addr(key)));
}

TEST_F(ChainAnvilTest, NodeRefusingForWantOfFundsGivesErrNoGasInAnyCase) {
  // Real: one wei pays for no gas. anvil estimates without a gas price, then
  // refuses the transaction itself.
  {
    auto key = Key("one wei");
    anvil_->SetBalance(Addr(key), "0x1");
    RpcProxy proxy(anvil_->URL());
    Error err = Ensure(proxy, key);
    EXPECT_TRUE(Is(err, ErrNoGas)) << err.Message();
    Methods asked = proxy.Methods();
    EXPECT_EQ(asked.back(), "eth_sendRawTransaction");
    EXPECT_EQ(anvil_->Nonce(Addr(key)), 0u);
  }
  const std::pair<const char*, const char*> refusals[] = {
      {"eth_estimateGas", "INSUFFICIENT FUNDS for gas * price + value"},
      {"eth_estimateGas", "err: Insufficient Funds"},
      {"eth_sendRawTransaction", "sender has insufficient balance"},
  };
  for (const auto& [method, text] : refusals) {
    SCOPED_TRACE(text);
    auto key = FundedKey(text);
    RpcProxy proxy(anvil_->URL(), [method, text](const Json& req) -> std::optional<std::string> {
      if (req["method"] == method) return RpcErrorReply(req, -32000, text);
      return std::nullopt;
    });
    Error err = Ensure(proxy, key);
    EXPECT_TRUE(Is(err, ErrNoGas)) << err.Message();
    EXPECT_EQ(proxy.Methods().back(), method);
  }
}

TEST_F(ChainAnvilTest, UnminedTransactionEndsTheWaitAndTheNextAttemptAsksFirst) {
  anvil_->SetAutomine(false);
  ledger_.MinedWait = 1500ms;
  ledger_.PollEvery = 100ms;
  auto key = FundedKey();
  RpcProxy proxy(anvil_->URL());
  Error err = Ensure(proxy, key);
  EXPECT_EQ(err.Message(), "wait mined: context deadline exceeded");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  Methods asked = proxy.Methods();
  EXPECT_GE(std::count(asked.begin(), asked.end(), "eth_getTransactionReceipt"), 10);

  // Mined late: the next attempt finds the registration and sends nothing.
  anvil_->Mine();
  RpcProxy later(anvil_->URL());
  ASSERT_FALSE(Ensure(later, key));
  EXPECT_EQ(later.Methods(), Methods{"eth_call"});
  EXPECT_EQ(anvil_->Nonce(Addr(key)), 1u);
}

TEST_F(ChainAnvilTest, APendingRegistrationIsAwaitedAndNeverPaidTwice) {
  anvil_->SetAutomine(false);
  ledger_.MinedWait = 600ms;
  ledger_.PollEvery = 20ms;
  struct Case {
    const char* name;
    int mineAt;  // the address's transaction count asked for this time mines the block first; 0: never
    std::string err;
  } cases[] = {
      {"mined while it is waited for", 3, ""},
      {"mined just after the ledger's first answer", 1, ""},
      {"not mined in time", 0, "wait pending: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = FundedKey(c.name);
    {
      RpcProxy first(anvil_->URL());
      ASSERT_EQ(Ensure(first, key).Message(), "wait mined: context deadline exceeded");
    }
    std::atomic<int> counts{0};
    RpcProxy proxy(anvil_->URL(), [&](const Json& req) -> std::optional<std::string> {
      if (req["method"] == "eth_getTransactionCount" && ++counts == c.mineAt) anvil_->Mine();
      return std::nullopt;
    });
    EXPECT_EQ(Ensure(proxy, key).Message(), c.err);
    Methods asked = proxy.Methods();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "eth_sendRawTransaction"), 0);
    anvil_->Mine();
    EXPECT_EQ(anvil_->Nonce(Addr(key)), 1u);
    EXPECT_TRUE(anvil_->IsRegistered(ledger_.Contract, Addr(key)));
  }
}

TEST_F(ChainAnvilTest, CancellationEndsTheWaitAtOnce) {
  anvil_->SetAutomine(false);
  auto key = FundedKey();
  RpcProxy proxy(anvil_->URL());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&, cancel = cancel] {
    testing::Eventually([&] {
      Methods asked = proxy.Methods();
      return std::count(asked.begin(), asked.end(), "eth_getTransactionReceipt") > 0;
    });
    cancel();
  });
  auto start = Clock::now();
  Error err = Ensure(proxy, key, ctx);
  stopper.join();
  EXPECT_EQ(err.Message(), "wait mined: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_LT(Clock::now() - start, 10s);  // far below the 240 s wait
}

TEST_F(ChainAnvilTest, AddressWithoutCodeCannotBeAsked) {
  ledger_.Contract = "0x00000000000000000000000000000000000000aa";
  RpcProxy proxy(anvil_->URL());
  // The empty answer is told from a broken one by the address's code: none
  // there is a setting to mend, not a failure to try again.
  Error err = Ensure(proxy, FundedKey());
  EXPECT_EQ(err.Message(), "ledger contract 0x00000000000000000000000000000000000000aa has no code on this node's chain");
  EXPECT_TRUE(Is(err, ErrNoContract));
  EXPECT_EQ(proxy.Methods(), (Methods{"eth_call", "eth_getCode"}));
}

TEST_F(ChainAnvilTest, BalanceAndGasPriceAboveSixtyFourBits) {
  // A node of its own: anvil suggests gas prices from the blocks it mined.
  Anvil anvil({"--chain-id", "1066"});
  ASSERT_TRUE(anvil.Started());
  ledger_.Contract = anvil.DeployLedger();
  auto key = Key();
  anvil.SetBalance(Addr(key), "0x1" + std::string(50, '0'));  // 2^200 wei
  const std::string price = "0x400000000000000000";               // 2^70 wei
  RpcProxy proxy(anvil.URL(), [&](const Json& req) -> std::optional<std::string> {
    if (req["method"] == "eth_gasPrice") return RpcResult(req, price);
    return std::nullopt;
  });
  ASSERT_FALSE(Ensure(proxy, key));
  Json tx = anvil.Call("eth_getTransactionByHash", Json::array({proxy.LastResult("eth_sendRawTransaction")}));
  EXPECT_EQ(tx["gasPrice"], price);
}

TEST_F(ChainAnvilTest, MalformedRepliesAreWrappedByTheirStep) {
  const std::string boolWord = "0x" + std::string(63, '0');
  struct Case {
    std::string method;
    Json result;           // answered in place of the node's...
    Json error = nullptr;  // ...or this error object
    std::string want;
  };
  const Case cases[] = {
      {"eth_call", 123, nullptr, "isRegistered: invalid rpc reply: result 123 is not hex data"},
      {"eth_call", "0x1", nullptr, "isRegistered: hex data \"0x1\" has an odd number of digits"},
      {"eth_call", boolWord + "2", nullptr, "decode isRegistered: abi: improperly encoded bool value"},
      {"eth_getBalance", "0x01", nullptr, "balance: hex quantity \"0x01\" has a leading zero"},
      {"eth_getBalance", "0x1" + std::string(64, '0'), nullptr,
       "balance: hex quantity \"0x1" + std::string(64, '0') + "\" exceeds 256 bits"},
      {"eth_getBalance", 1000, nullptr, "balance: invalid rpc reply: result 1000 is not a hex quantity"},
      {"eth_getBalance", nullptr, {{"code", -32000}, {"message", "header not found"}}, "balance: header not found"},
      {"eth_estimateGas", "0xzz", nullptr,
       "estimate gas: hex quantity \"0xzz\" has a character that is not a hexadecimal digit"},
      {"eth_estimateGas", nullptr, {{"code", 3}, {"message", "execution reverted: registration closed"}},
       "estimate gas: execution reverted: registration closed"},
      {"eth_getTransactionCount", nullptr, nullptr,
       "pending nonce: invalid rpc reply: result null is not a hex quantity"},
      {"eth_gasPrice", nullptr, {{"code", -32601}, {"message", "method not found"}}, "gas price: method not found"},
      {"eth_sendRawTransaction", nullptr, {{"code", -32000}, {"message", "nonce too low"}},
       "broadcast registerAgent: nonce too low"},
      {"eth_getTransactionReceipt", {{"status", "0x"}}, nullptr,
       "wait mined: receipt status: hex quantity \"0x\" has no digits"},
      {"eth_getTransactionReceipt", {{"blockNumber", "0x5"}}, nullptr,
       "wait mined: invalid rpc reply: the receipt has no status"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.want);
    auto key = FundedKey(std::to_string(i));
    RpcProxy proxy(anvil_->URL(), [&c](const Json& req) -> std::optional<std::string> {
      if (req["method"] != c.method) return std::nullopt;
      if (c.error.is_object()) return RpcErrorReply(req, c.error["code"], c.error["message"]);
      return RpcResult(req, c.result);
    });
    EXPECT_EQ(Ensure(proxy, key).Message(), c.want);
  }
}

TEST_F(ChainAnvilTest, HugeReplyIsRefused) {
  RpcProxy proxy(anvil_->URL(), [](const Json& req) -> std::optional<std::string> {
    if (req["method"] == "eth_getBalance") return RpcResult(req, std::string(5 << 20, 'f'));
    return std::nullopt;
  });
  EXPECT_EQ(Ensure(proxy, Key()).Message(), "balance: invalid rpc reply: longer than 4194304 bytes");
}

}  // namespace
}  // namespace zent::chain
