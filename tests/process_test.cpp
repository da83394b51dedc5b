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

// The late passes of the kill-on-close job walk from a child that may have
// ended meanwhile, and Windows hands freed IDs out again at once: only links
// whose creation times agree may bring a program into the job.
TEST(DescendantsOf, TrustsOnlyLinksThatTimeConfirms) {
  const ProcEntry root{.pid = 10, .created = 1000};
  struct Case {
    const char* name;
    std::vector<ProcEntry> snap;
    std::vector<uint32_t> want;
  } cases[] = {
      {"a tree started after the root, listed in any order",
       {{30, 20, 1300}, {20, 10, 1200}, {10, 5, 1000}, {21, 10, 1000}, {40, 1, 1100}},
       {20, 21, 30}},
      {"the root's ID now names another program", {{10, 5, 5000}, {20, 10, 5100}}, {}},
      {"the root is gone", {{20, 10, 1200}}, {}},
      {"an orphan older than the root names an earlier holder of its ID",
       {{10, 5, 1000}, {20, 10, 900}, {30, 20, 950}},
       {}},
      {"a descendant's ID taken over by an owner's program",
       {{10, 5, 1000}, {20, 10, 1200}, {30, 20, 1100}, {31, 30, 1150}},
       {20}},
      {"creation times that could not be read", {{10, 5, 1000}, {20, 10, 0}, {30, 20, 1300}}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = DescendantsOf(tc.snap, root);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.want);
  }
  EXPECT_TRUE(DescendantsOf({{{10, 5, 0}, {20, 10, 1200}}}, {.pid = 10}).empty()) << "unknown root";
}

}  // namespace
}  // namespace zent::process
