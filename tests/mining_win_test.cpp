// The miner provider on Windows (under Wine): a real start-mining.bat
// rewritten into zent-launch.bat, run through cmd.exe /c call, the tests'
// own rigel.exe found in the process snapshot, and the package's process
// tree ended for paid work.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mining/internal.h"
#include "minerproc/minerproc.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::mining {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kWallet = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

TEST(MinerWindows, ARealStartScriptMinesThroughItsLauncher) {
  TempDir tmp;
  LogCapture logs;
  fs::path pkg = tmp / "zent miner";
  fs::create_directories(pkg / "miner" / "rigel-1.23.2-win");
  fs::copy_file(testing::HelperPath("minerproc_rigel"), pkg / "miner" / "rigel-1.23.2-win" / "rigel.exe");
  WriteFile(pkg / "start-mining.bat",
            "@echo off\r\n"
            "rem ZENT miner package\r\n"
            "set WALLET=0xYOUR_WALLET_ADDRESS\r\n"
            "set PAYOUT=0xYOUR_WALLET_ADDRESS\r\n"
            "set POOL=pool.zent.network:3333\r\n"
            "set LISTEN=0.0.0.0:3333\r\n"
            "set WORKER=rig\r\n"
            "echo mining to %WALLET% pool %POOL% worker %WORKER% listen %LISTEN%\r\n"
            "miner\\rigel-1.23.2-win\\rigel.exe logs\\rigel.log\r\n"
            "pause\r\n");

  Options o;
  o.Enabled = true;
  o.Wallet = kWallet;
  o.ScriptPath = (pkg / "start-mining.bat").string();
  o.Pool = "pool.example.org:4444";
  o.WorkerName = "wine rig";
  o.ReadyAfter = 30s;
  auto p = Open(Background(), o, true);
  ASSERT_TRUE(Eventually([&] { return p->Health().State == "running"; }, 30s))
      << p->Health().State << " " << p->Health().Error << "\n" << logs.Text();
  EXPECT_EQ(ReadFile(pkg / "zent-launch.bat"),
            "@echo off\r\n"
            "rem ZENT miner package\r\n"
            "set WALLET=" + std::string(kWallet) + "\n"
            "set PAYOUT=" + std::string(kWallet) + "\n"
            "set POOL=pool.example.org:4444\n"
            "set LISTEN=127.0.0.1:3333\n"
            "set WORKER=winerig\n"
            "echo mining to %WALLET% pool %POOL% worker %WORKER% listen %LISTEN%\r\n"
            "miner\\rigel-1.23.2-win\\rigel.exe logs\\rigel.log\r\n"
            "exit /b 1");
  EXPECT_TRUE(logs.Contains("zent miner: wrote " + (pkg / "zent-launch.bat").string() + " with WALLET=" + kWallet +
                            " POOL=pool.example.org:4444"));
  EXPECT_NE(ReadFile(pkg / "logs" / "package.log")
                .find(std::string("mining to ") + kWallet + " pool pool.example.org:4444 worker winerig listen 127.0.0.1:3333"),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] { return p->Report().HashrateHps == 45200000; }));

  // Paid work ends the launcher's whole tree: no stop script here.
  ASSERT_FALSE(p->Pause(Background()));
  EXPECT_TRUE(Eventually([] { return !minerproc::AnyProcessNamed("rigel"); }, 20s));
  EXPECT_EQ(p->Health().State, "paused");
  p->Shutdown(Background());
}

}  // namespace
}  // namespace zent::mining
