// Reading the package's two logs: the hashrate from Rigel's, the known
// failures and the excerpt from the package's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mining/internal.h"
#include "support/support.h"

namespace zent::mining {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// A log that a long-running package has grown to `size` bytes (sparse, so
// the test writes almost nothing) and then `tail`.
void growLog(const fs::path& path, int64_t size, const std::string& tail) {
  WriteFile(path, "");
  fs::resize_file(path, static_cast<uintmax_t>(size));
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
}

TEST(MiningLogs, RateOfOneLine) {
  struct Case {
    const char* line;
    std::optional<int64_t> want;
  } cases[] = {
      {"GPU0 12.5 MH/s", 12500000},
      {"gpu1: 980.3 kH/s", 980300},
      {"1.75 GH/s", 1750000000},
      {"plain 123.9 H/s", 123},
      {"spaced 7 m h/s", 7000000},
      {"1,234.5 kh/s", 234500},
      {"5 TH/s", std::nullopt},
      {"no rate here", std::nullopt},
      {". MH/s", std::nullopt},
      {"MH/s", std::nullopt},
      {"1.2.3 MH/s", std::nullopt},
      {".5 kH/s", 500},
      {"first 1 MH/s then 2 kH/s", 2000},
      {"99999999999999999999 H/s", std::nullopt},
      {"9223372036854775807 kH/s", std::nullopt},
      {"1.99999999999999999999999 H/s", std::nullopt},
      {"0.123456789 GH/s", 123456789},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lineRate(c.line), c.want);
  }
}

TEST(MiningLogs, TheTotalLineWins) {
  EXPECT_EQ(ParseHashrate("GPU0 20.1 MH/s\nGPU1 25.1 MH/s\nTotal 45.2 MH/s\nGPU0 20.0 MH/s\n"), 45200000);
  EXPECT_EQ(ParseHashrate("total 1 MH/s\nTOTAL: 2 MH/s\nGPU0 3 MH/s\n"), 2000000);
  // Without a total the last rate counts; a total line without a rate does not.
  EXPECT_EQ(ParseHashrate("GPU0 1 kH/s\ntotal unknown\nGPU1 2 kH/s\n"), 2000);
  EXPECT_EQ(ParseHashrate("starting\nconnected\n"), std::nullopt);
}

TEST(MiningLogs, HashrateReadsOnlyTheEndOfRigelsLog) {
  TempDir dir;
  EXPECT_EQ(readHashrate(dir / "missing.log"), 0);
  WriteFile(dir / "empty.log", "");
  EXPECT_EQ(readHashrate(dir / "empty.log"), 0);
  // A total far back and per-GPU lines in the last 16 KiB: the window
  // keeps the total out of sight.
  std::string log = "Total 99 MH/s\n" + std::string(20000, 'x') + "\nGPU0 3 MH/s\n";
  WriteFile(dir / "rigel.log", log);
  EXPECT_EQ(readHashrate(dir / "rigel.log"), 3000000);
}

TEST(MiningLogs, KnownFailuresOfThePackage) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"mining for 0xYOUR_WALLET_ADDRESS\n*** Stopped\n",
       "package.log still has 0xYOUR_WALLET_ADDRESS (launcher rewrite missing)"},
      {"*** Stopped\n\nPress any key   \r\n", "miner package stopped: Press any key"},
      {"This is Not A Valid Win32 Application.\n", "miner package ran a non-Windows binary"},
      {"RIGEL.EXE IS MISSING\n", "rigel.exe missing (Defender quarantine likely)"},
      {"*** stopped (lower case)\n", ""},
      {"all fine\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    WriteFile(dir / "logs" / "package.log", c.text);
    EXPECT_EQ(packageLogFailure(dir.path(), 0), c.want);
  }
}

TEST(MiningLogs, FailuresBeforeTheRunsOffsetDoNotCount) {
  TempDir dir;
  std::string earlier = "*** Stopped\n";
  WriteFile(dir / "logs" / "package.log", earlier + "new run\n");
  EXPECT_EQ(packageLogFailure(dir.path(), static_cast<int64_t>(earlier.size())), "");
  WriteFile(dir / "logs" / "package.log", earlier + "new run\n*** Stopped\n");
  EXPECT_EQ(packageLogFailure(dir.path(), static_cast<int64_t>(earlier.size())), "miner package stopped: *** Stopped");
  // An offset past the end reads nothing.
  EXPECT_EQ(packageLogFailure(dir.path(), 1 << 20), "");
  EXPECT_EQ(packageLogFailure({}, 0), "");
}

TEST(MiningLogs, LogsPastTwoGiB) {
  // Offsets past 2 GiB do not fit the 32-bit long of Windows' fseek/ftell.
  constexpr int64_t kEarlierRuns = int64_t{3} << 30;
  TempDir dir;
  growLog(dir / "logs" / "package.log", kEarlierRuns, "new run\n*** Stopped\n");
  EXPECT_EQ(packageLogFailure(dir.path(), kEarlierRuns), "miner package stopped: *** Stopped");
  growLog(dir / "rigel.log", kEarlierRuns, "GPU0 3 MH/s\n");
  EXPECT_EQ(readHashrate(dir / "rigel.log"), 3000000);
}

TEST(MiningLogs, PackageLogWindowIsTheLast8KiB) {
  TempDir dir;
  WriteFile(dir / "logs" / "package.log", "*** Stopped\n" + std::string(9000, '.') + "\n");
  EXPECT_EQ(readPackageLog(dir.path(), 0).size(), 8192u);
  EXPECT_EQ(packageLogFailure(dir.path(), 0), "");
}

TEST(MiningLogs, Excerpt) {
  TempDir dir;
  EXPECT_EQ(packageLogTail(dir.path()), "");
  WriteFile(dir / "logs" / "package.log", "one\r\n  two  \r\n\r\n   \n");
  EXPECT_EQ(packageLogTail(dir.path()), "; package.log: two");
  WriteFile(dir / "logs" / "package.log", "x\n" + std::string(300, 'a') + "\n");
  EXPECT_EQ(packageLogTail(dir.path()), "; package.log: " + std::string(200, 'a'));
  EXPECT_EQ(lastNonEmpty("\n \n\r\n"), "");
}

}  // namespace
}  // namespace zent::mining
