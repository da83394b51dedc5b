// The host-independent pieces of the process module: Windows command-line
// quoting (checked against a real child in process_win_test.cpp) and the
// descendant walk over a snapshot.
#include <gtest/gtest.h>

#include <algorithm>

#include "process/process.h"

namespace zent::process {
namespace {

TEST(WindowsQuoting, FollowsTheCRuntimeRules) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "back\\slash"},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"end\\\\", "end\\\\"},
      {"x \\\\", "\"x \\\\\\\\\""},
      {"$HOME `id` %PATH%", "\"$HOME `id` %PATH%\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.arg);
    EXPECT_EQ(QuoteWindowsArg(tc.arg), tc.quoted);
  }
  std::vector<std::string> args = {"/c", "call", "C:\\Users\\A B\\zent-launch.bat"};
  EXPECT_EQ(WindowsCommandLine("cmd.exe", args), "cmd.exe /c call \"C:\\Users\\A B\\zent-launch.bat\"");
}

TEST(Descendants, WalksTheSnapshotInPassesUntilNothingIsAdded) {
  // The grandchild (30) is listed before its parent (20): a second pass
  // finds it. 40 is unrelated, 50 the root's parent.
  std::vector<ProcEntry> snap = {{30, 20}, {20, 10}, {40, 1}, {10, 50}, {21, 10}, {31, 30}};
  auto got = Descendants(snap, 10);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{20, 21, 30, 31}));
  EXPECT_TRUE(Descendants(snap, 99).empty());
}

}  // namespace
}  // namespace zent::process
