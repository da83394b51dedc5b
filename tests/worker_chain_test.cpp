// keepRegistered against anvil and the tests' ledger: what it logs, when it
// retries, how long it waits (the waits are handed in and recorded), and
// that a stop during a wait ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>

#include "chain/chain.h"
#include "digest/digest.h"
#include "support/anvil.h"
#include "support/rawserver.h"
#include "support/support.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"
#include "worker/onchain.h"

namespace zent::worker {
namespace {

using namespace std::chrono_literals;
using testing::Anvil;
using testing::RpcProxy;

constexpr const char* kDeferred =
    "chain register deferred (zero balance): coordinator registration is enough; on-chain register waits for funds "
    "or settlement";

class WorkerChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { anvil_ = std::make_unique<Anvil>(std::vector<std::string>{"--chain-id", "1066"}); }
  static void TearDownTestSuite() { anvil_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(anvil_->Started());
    ledger_ = chain::Ledger{.Contract = anvil_->DeployLedger(), .ChainID = 1066};
    cfg_.RPCEndpoint = anvil_->URL();
    cfg_.AgentName = "ZENT GPU Worker";
    cfg_.MetadataURI = "https://zent.network/gpu/worker.json";
  }
  void TearDown() override {
    anvil_->SetAutomine(true);
    anvil_->Mine();
  }

  // A key of this test's own.
  static signer::Signer Key() {
    auto seed = digest::Keccak256(::testing::UnitTest::GetInstance()->current_test_info()->name());
    return signer::FromPrivateKey(seed).value();
  }
  static std::string Addr(const signer::Signer& key) { return chain::FormatAddress(key.Address()); }
  static void Fund(const signer::Signer& key) { anvil_->SetBalance(Addr(key), "0xde0b6b3a7640000"); }

  // Runs keepRegistered with `onWait` in place of the real waits; every
  // wait asked for is recorded.
  void Keep(const signer::Signer& key, const std::function<bool(const Context&)>& onWait = nullptr,
            const Context& ctx = Background()) {
    keepRegistered(ctx, cfg_, key, ledger_, [&](const Context& c, Duration d) {
      waits_.push_back(d);
      return onWait ? onWait(c) : true;
    });
  }
  int LinesWith(const std::string& needle) const {
    auto lines = log_.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

  static inline std::unique_ptr<Anvil> anvil_;
  chain::Ledger ledger_;
  config::Config cfg_;
  std::vector<Duration> waits_;
  testing::LogCapture log_;
};

TEST_F(WorkerChainTest, FundedWorkerIsReadyAfterOneAttempt) {
  auto key = Key();
  Fund(key);
  Keep(key);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"on-chain agent ready " + key.AddressHex()});
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(anvil_->IsRegistered(ledger_.Contract, Addr(key)));
  EXPECT_EQ(anvil_->AgentName(ledger_.Contract, Addr(key)), "ZENT GPU Worker");
}

TEST_F(WorkerChainTest, ZeroBalanceIsNotedOnceAndNotRetried) {
  RpcProxy proxy(anvil_->URL());
  cfg_.RPCEndpoint = proxy.URL();
  Keep(Key());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{kDeferred});
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(proxy.Methods(), (std::vector<std::string>{"eth_call", "eth_getBalance"}));
}

TEST_F(WorkerChainTest, StopsAfterEightAttemptsWithDoublingWaits) {
  std::string gone;
  {
    testing::RawServer closed([](testing::RawConn&) {});
    gone = closed.url();
  }
  cfg_.RPCEndpoint = gone;
  Keep(Key());
  const std::string error = "chain register: isRegistered: Post \"" + gone + "\": ";
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 9u) << log_.Text();
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(lines[i].starts_with(error)) << lines[i];
  EXPECT_EQ(lines[8], "chain register: stopping after 8 attempts (coordinator registration stands)");
  EXPECT_EQ(waits_, (std::vector<Duration>{30s, 60s, 120s, 240s, 480s, 960s, 960s}));
}

TEST_F(WorkerChainTest, AMissingOrUnusableSettingIsSaidOnceAndNotTried) {
  RpcProxy proxy(anvil_->URL());
  struct Case {
    std::string rpc, name;
    chain::Ledger ledger;
    std::string said;
  };
  const Case cases[] = {
      {proxy.URL(), "ZENT GPU Worker", {.ChainID = 1066}, "ledger contract: address is empty"},
      {proxy.URL(), "ZENT GPU Worker", {.Contract = ledger_.Contract}, "ledger chain id is not set"},
      {proxy.URL(), " ", ledger_, "agent name is empty"},
      {"ftp://node", "ZENT GPU Worker", ledger_, "dial rpc: no known transport for URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    testing::LogCapture log;
    waits_.clear();
    cfg_.RPCEndpoint = c.rpc;
    cfg_.AgentName = c.name;
    ledger_ = c.ledger;
    Keep(Key());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"chain register: " + c.said +
                                                    " (a setting; not retried, coordinator registration stands)"});
    EXPECT_TRUE(waits_.empty());
  }
  EXPECT_EQ(proxy.Methods(), std::vector<std::string>{});
}

// A ledger address that holds no contract on the node's chain (an address
// on the wrong chain, or a typo) is a setting: said once, not retried for
// the better part of an hour.
TEST_F(WorkerChainTest, ALedgerAddressWithoutCodeIsSaidOnce) {
  RpcProxy proxy(anvil_->URL());
  cfg_.RPCEndpoint = proxy.URL();
  ledger_.Contract = "0x00000000000000000000000000000000000a11ce";
  Keep(Key());
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"chain register: ledger contract 0x00000000000000000000000000000000000a11ce has no "
                                     "code on this node's chain (a setting; not retried, coordinator registration "
                                     "stands)"});
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(proxy.Methods(), (std::vector<std::string>{"eth_call", "eth_getCode"}));
}

TEST_F(WorkerChainTest, RevertedRegistrationIsRetriedUntilAStopDuringTheWait) {
  ledger_.Contract = anvil_->DeployLedger(/*refusePaid=*/true);
  auto key = Key();
  Fund(key);
  auto [ctx, cancel] = WithCancel(Background());
  Keep(
      key,
      [&, cancel = cancel](const Context& c) {
        if (waits_.size() == 1) return true;
        cancel();
        return c.Sleep(1h);
      },
      ctx);
  EXPECT_EQ(LinesWith("chain register: registerAgent reverted"), 2) << log_.Text();
  EXPECT_EQ(LinesWith("stopping after"), 0);
  EXPECT_EQ(waits_, (std::vector<Duration>{30s, 60s}));
  EXPECT_EQ(anvil_->Nonce(Addr(key)), 2u);
}

TEST_F(WorkerChainTest, TransactionMinedLateIsNotSentAgain) {
  anvil_->SetAutomine(false);
  ledger_.MinedWait = 1s;
  ledger_.PollEvery = 100ms;
  auto key = Key();
  Fund(key);
  Keep(key, [](const Context&) {
    anvil_->Mine();
    return true;
  });
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"chain register: wait mined: context deadline exceeded",
                                                    "on-chain agent ready " + key.AddressHex()}));
  EXPECT_EQ(anvil_->Nonce(Addr(key)), 1u);
}

TEST(WorkerChainEndToEnd, WorkerExecutableRegistersOnChainAfterTheCoordinator) {
  Anvil anvil({"--chain-id", "1066"});
  ASSERT_TRUE(anvil.Started());
  const std::string ledger = anvil.DeployLedger();
  coordinator::Coordinator coord(coordinator::Config{});
  coordinator::Server server(coord);
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().Message();

  testing::WorkerSandbox box;
  const auto keyPath = box.root() / "worker.key";
  ASSERT_FALSE(signer::SaveNew(keyPath));
  const auto key = signer::Load(keyPath).value();
  anvil.SetBalance(chain::FormatAddress(key.Address()), "0xde0b6b3a7640000");
  testing::WriteFile(box.cwd() / "config.yaml",
                     fmt::format("gpu_model: Test GPU\nvram_mb: 8192\ndriver: 555.1\nautostart: false\n"
                                 "rpc_endpoint: {}\nnetwork:\n  ledger_contract: \"{}\"\n  chain_id: 1066\n",
                                 anvil.URL(), ledger));

  auto worker = box.Start({"-server", fmt::format("http://127.0.0.1:{}", *port), "-key", keyPath.string()});
  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator / 已向協調伺服器註冊", 20s)) << worker->Output();
  const auto registered = Clock::now();
  ASSERT_TRUE(worker->WaitFor("on-chain agent ready " + key.AddressHex(), 30s)) << worker->Output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - registered);
  std::cout << "coordinator registration to on-chain agent ready: " << took.count() << " ms\n";
  EXPECT_TRUE(anvil.IsRegistered(ledger, chain::FormatAddress(key.Address())));
  EXPECT_EQ(anvil.AgentName(ledger, chain::FormatAddress(key.Address())), "ZENT GPU Worker");

  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 0) << worker->Output();
  server.Stop();
}

}  // namespace
}  // namespace zent::worker
