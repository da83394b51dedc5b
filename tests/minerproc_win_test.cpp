// The miner package's Windows side under Wine: a launcher started through
// cmd.exe /c call from a directory whose name needs quoting, its Rigel found
// in the process snapshot, and the package ended with the worker's job.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "minerproc/minerproc.h"
#include "procjob/procjob.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::minerproc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(MinerProcWindows, ThePackageRunsThroughCmdAndEndsWithTheJob) {
  TempDir tmp;
  fs::path pkg = tmp / "zent miner 1.0.3";
  fs::create_directories(pkg / "miner" / "rigel-1.23.2-win");
  fs::create_directories(pkg / "logs");
  fs::copy_file(testing::HelperPath("minerproc_rigel"), pkg / "miner" / "rigel-1.23.2-win" / "rigel.exe");
  WriteFile(pkg / "zent-launch.bat",
            "@echo off\r\n"
            "echo mining to %WALLET% pool %POOL%\r\n"
            "miner\\rigel-1.23.2-win\\rigel.exe logs\\rigel.log\r\n"
            "exit /b 1\r\n");
  EXPECT_EQ(StopScriptName(), "stop-mining.bat");

  process::Options o = StartScriptCmd(pkg / "zent-launch.bat", pkg);
  EXPECT_EQ(o.program, "cmd.exe");
  EXPECT_EQ(o.args, (std::vector<std::string>{"/c", "call", (pkg / "zent-launch.bat").string()}));
  o.env = {{"WALLET", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"}, {"POOL", "pool.example.org:3333"}};
  o.stdout_to = process::Stream::File;
  o.stdout_file = (pkg / "logs" / "package.log").string();
  o.stderr_to = process::Stream::Stdout;
  auto child = process::Start(o);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_FALSE(procjob::Assign(*child));

  ASSERT_TRUE(Eventually([] { return AnyProcessNamed("rigel"); }, 20s)) << ReadFile(pkg / "logs" / "package.log");
  EXPECT_EQ(ReadFile(pkg / "logs" / "package.log").find("mining to 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed pool pool.example.org:3333"), 0u);
  EXPECT_TRUE(Eventually([&] { return ReadFile(pkg / "logs" / "rigel.log").find("Total: 45.2 MH/s") != std::string::npos; }));
  EXPECT_FALSE(child->TryWait());

  procjob::Terminate();
  EXPECT_TRUE(Eventually([] { return !AnyProcessNamed("rigel"); }, 20s));
  auto status = child->Wait();
  ASSERT_TRUE(status);
}

}  // namespace
}  // namespace zent::minerproc
