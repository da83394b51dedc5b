// The console's code pages under Wine: the worker switches a console it
// shares with the shell to UTF-8 and gives the shell its own pages back.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "console/console.h"
#include "support/support.h"

namespace zent::console {
namespace {

TEST(WindowsConsole, CodePagesAreGivenBackAtTheEnd) {
  // A console of the test's own: the one ctest hands over under Wine is only
  // a pipe.
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  // The shell's pages: a Western console, as cmd.exe opens with.
  ASSERT_TRUE(SetConsoleOutputCP(437));
  ASSERT_TRUE(SetConsoleCP(850));
  EnableUTF8();
  EXPECT_EQ(GetConsoleOutputCP(), UINT(CP_UTF8));
  EXPECT_EQ(GetConsoleCP(), UINT(CP_UTF8));
  Flush();  // what the exit sequence calls last
  EXPECT_EQ(GetConsoleOutputCP(), 437u);
  EXPECT_EQ(GetConsoleCP(), 850u);
  // Given back once: a later call leaves the shell's choice alone.
  ASSERT_TRUE(SetConsoleOutputCP(936));
  RestoreCodePages();
  EXPECT_EQ(GetConsoleOutputCP(), 936u);
}

// worker.log held open by another program (an antivirus scan, a backup)
// cannot be moved: the rotated logs stay, and rotation comes back once the
// hold is gone.
TEST(WindowsLogFile, AHeldLogKeepsTheOlderLogsUntilItCanRotate) {
  testing::TempDir dir;
  std::filesystem::path path = dir / "worker.log";
  for (int n = 1; n <= 3; ++n) testing::WriteFile(rotatedName(path.string(), n), "old " + std::to_string(n) + "\n");
  auto f = openLog(path.string(), nullptr, 16, logKeep);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  HANDLE scanner = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 8; ++i) (*f)->Write("line " + std::to_string(i) + " xxxx\n");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(testing::ReadFile(rotatedName(path.string(), n)), "old " + std::to_string(n) + "\n");
  }
  CloseHandle(scanner);
  for (int i = 8; i < 10; ++i) (*f)->Write("line " + std::to_string(i) + " xxxx\n");
  (*f)->Close();
  EXPECT_NE(testing::ReadFile(rotatedName(path.string(), 1)).find("line 7 xxxx"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(rotatedName(path.string(), 2)), "old 1\n");
  EXPECT_EQ(testing::ReadFile(rotatedName(path.string(), 3)), "old 2\n");
}

}  // namespace
}  // namespace zent::console
