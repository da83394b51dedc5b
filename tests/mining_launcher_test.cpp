// Rewriting the package's start script into the worker's launcher.
#include <gtest/gtest.h>

#include <string>

#include "mining/internal.h"
#include "support/support.h"

namespace zent::mining {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A real wallet in checksum case and the same in lower case.
constexpr const char* kWallet = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
constexpr const char* kWalletLower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

constexpr const char* kScript =
    "@echo off\r\n"
    "  Set   wallet=0xYOUR_WALLET_ADDRESS\r\n"
    "set PAYOUT=0xYOUR_WALLET_ADDRESS\r\n"
    "    SET pool=old.pool:1\r\n"
    "set LISTEN=0.0.0.0:3333\r\n"
    "set WORKER=rig\r\n"
    "echo press a key to pause\r\n"
    "miner\\rigel.exe -o %POOL% -u %WALLET%.%WORKER%\r\n"
    "  PAUSE >nul\r\n"
    "pause\r\n";

TEST(MiningLauncher, RewritesEveryLineItOwnsAndKeepsTheRest) {
  auto out = RewriteLauncher(kScript, kWalletLower, "my rig #1", " pool.example.org:4444 ");
  ASSERT_TRUE(out) << out.error().Message();
  // Rewritten lines end in a bare line feed (their carriage return was part
  // of the old value); untouched lines keep CR LF. The pause pattern may
  // take the blanks after it: at the end of the text, the last line end.
  EXPECT_EQ(*out,
            "@echo off\r\n"
            "  Set   wallet=" + std::string(kWallet) + "\n"
            "set PAYOUT=" + std::string(kWallet) + "\n"
            "set POOL=pool.example.org:4444\n"
            "set LISTEN=127.0.0.1:3333\n"
            "set WORKER=myrig1\n"
            "echo press a key to pause\r\n"
            "miner\\rigel.exe -o %POOL% -u %WALLET%.%WORKER%\r\n"
            "  exit /b 1\n"
            "exit /b 1");
}

TEST(MiningLauncher, OptionalLinesAndAnEmptyPool) {
  auto out = RewriteLauncher("set WALLET=x\nset POOL=a:1\nset WORKER=keep\n", kWallet, "  ", "");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "set WALLET=" + std::string(kWallet) + "\nset POOL=\nset WORKER=keep\n");
  // Neither LISTEN nor WORKER nor POOL lines are required without a pool.
  EXPECT_TRUE(RewriteLauncher("set WALLET=\n", kWallet, "w", ""));
}

TEST(MiningLauncher, RefusesWhatWouldMineElsewhereOrWaitForAKey) {
  struct Case {
    const char* name;
    std::string src;
    std::string wallet;
    std::string pool;
    std::string want;
  } cases[] = {
      {"no wallet line", "echo hi\n", kWallet, "", "start-mining.bat has no set WALLET= line"},
      {"placeholder in an echo", "set WALLET=\necho send to 0xYOUR_WALLET_ADDRESS\n", kWallet, "",
       "launcher still contains 0xYOUR_WALLET_ADDRESS"},
      {"pause followed by words", "set WALLET=\npause now please\n", kWallet, "", "launcher still contains pause"},
      {"pause> form", "set WALLET=\npause>con\n", kWallet, "", "launcher still contains pause"},
      {"pool without a POOL line", "set WALLET=\n", kWallet, "a.b:1", "start-mining.bat has no set POOL= line"},
      {"pool with a letter in the port", "set WALLET=\nset POOL=\n", kWallet, "a.b:1x",
       "miner pool \"a.b:1x\" must be host:port"},
      {"wallet that is not an address", "set WALLET=\n", "0x1234", "", "miner wallet: address is not hex"},
      {"zero wallet", "set WALLET=\n", "0x0000000000000000000000000000000000000000", "",
       "miner wallet: address is zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RewriteLauncher(c.src, c.wallet, "w", c.pool);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.want);
  }
  // A pause the script only mentions passes.
  EXPECT_TRUE(RewriteLauncher("set WALLET=\necho pause\n", kWallet, "w", ""));
}

TEST(MiningLauncher, Pools) {
  struct Case {
    const char* pool;
    bool ok;
  } cases[] = {
      {"", true},          {"pool.zent-1.example:3333", true}, {"a:1", true},       {":3333", false},
      {"host:", false},    {"host:33a3", false},               {"[::1]:3333", false}, {"ho st:1", false},
      {"host_1:1", false}, {"h:1:2", false},                   {"host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    EXPECT_EQ(validPool(c.pool), c.ok);
  }
}

TEST(MiningLauncher, WorkerNamesAndAddresses) {
  EXPECT_EQ(sanitizeWorkerName("My Rig (office)!"), "MyRigoffice");
  EXPECT_EQ(sanitizeWorkerName("ｒｉｇ＿１"), "rig_1");  // full-width forms fold to ASCII
  EXPECT_EQ(sanitizeWorkerName(std::string(40, 'a') + "-b"), std::string(32, 'a'));
  EXPECT_EQ(sanitizeWorkerName("!!! ###"), "zent");
  EXPECT_TRUE(isStrictHexAddress(kWallet));
  EXPECT_TRUE(isStrictHexAddress("0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"));
  EXPECT_FALSE(isStrictHexAddress("5aaeb6053f3e94c9b9a09f33669435e7ef1beaed00"));
  EXPECT_FALSE(isStrictHexAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaeg"));
  EXPECT_TRUE(pauseLeft("x\r\n  PAUSE\r\n"));
  EXPECT_FALSE(pauseLeft("pausee\n"));
}

TEST(MiningLauncher, PrepareWritesOnlyASuccessfulRewrite) {
  TempDir dir;
  WriteFile(dir / "start-mining.bat", "set WALLET=0xYOUR_WALLET_ADDRESS\r\npause\r\n");
  ASSERT_FALSE(PrepareLauncher(dir / "start-mining.bat", dir / "zent-launch.bat", kWallet, "w", ""));
  std::string good = ReadFile(dir / "zent-launch.bat");
  EXPECT_EQ(good, "set WALLET=" + std::string(kWallet) + "\nexit /b 1");

  WriteFile(dir / "start-mining.bat", "echo 0xYOUR_WALLET_ADDRESS\r\n");
  Error err = PrepareLauncher(dir / "start-mining.bat", dir / "zent-launch.bat", kWallet, "w", "");
  EXPECT_EQ(err.Message(), "start-mining.bat has no set WALLET= line");
  EXPECT_EQ(ReadFile(dir / "zent-launch.bat"), good);
  EXPECT_TRUE(PrepareLauncher(dir / "missing.bat", dir / "zent-launch.bat", kWallet, "w", ""));
  EXPECT_EQ(ReadFile(dir / "zent-launch.bat"), good);
}

}  // namespace
}  // namespace zent::mining
