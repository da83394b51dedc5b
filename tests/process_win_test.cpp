// The process module on Windows (under Wine in CI), against a real child
// program, tests/helpers/process_child_win.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "base/context.h"
#include "process/process.h"
#include "support/eventually.h"
#include "support/support.h"

using namespace std::chrono_literals;

namespace zent::process {
namespace {

using zent::testing::BuildDir;
using zent::testing::Eventually;
using zent::testing::ReadFile;
using zent::testing::ScopedEnv;
using zent::testing::TempDir;

std::string ChildExe() { return (BuildDir() / "tests" / "process_child_win.exe").string(); }

Options Child(std::vector<std::string> args) {
  Options o;
  o.program = ChildExe();
  o.args = std::move(args);
  o.stdout_to = Stream::Capture;
  o.stderr_to = Stream::Capture;
  return o;
}

std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  for (size_t start = 0; start < s.size();) {
    size_t nul = s.find('\0', start);
    if (nul == std::string_view::npos) break;
    out.emplace_back(s.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

bool Ended(uint32_t pid, DWORD* code = nullptr) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return true;
  bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  if (ended && code) ::GetExitCodeProcess(h, code);
  ::CloseHandle(h);
  return ended;
}

TEST(WindowsRun, ArgumentsSurviveTheCommandLineBothWays) {
  std::vector<std::string> args = {
      "plain", "with space", "", "\"quoted\"", "a\"b", "back\\slash", "trailing\\", "C:\\Program Files\\",
      "a\\\\\"b", "\\\\server\\share\\", "tab\there", "-n", "$HOME `id` %PATH%", "漢字 UTF-8", "&|<>^",
  };
  std::vector<std::string> child_args = {"args"};
  child_args.insert(child_args.end(), args.begin(), args.end());
  auto c = process::Run(Background(), Child(child_args));
  ASSERT_TRUE(c.ok()) << c.error.Message();
  auto lf = c.out.find('\n');
  ASSERT_NE(lf, std::string::npos);
  EXPECT_EQ(SplitNul(c.out.substr(0, lf)), args) << "C runtime";
  EXPECT_EQ(SplitNul(c.out.substr(lf + 1)), args) << "CommandLineToArgvW";
}

TEST(WindowsRun, StatusCaptureAndCap) {
  auto c = process::Run(Background(), Child({"exit", "3"}));
  EXPECT_EQ(c.status.code, 3);
  EXPECT_EQ(c.error.Message(), "exit status 3");
  EXPECT_TRUE(Is(c.error, ErrExit));

  auto big = Child({"out", "300000"});
  big.capture_limit = 1000;
  c = process::Run(Background(), big);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_EQ(c.out, std::string(1000, 'x'));
  EXPECT_TRUE(c.out_truncated);
  EXPECT_EQ(c.err_out, "err");

  auto merged = Child({"out", "3"});
  merged.stderr_to = Stream::Stdout;
  c = process::Run(Background(), merged);
  EXPECT_EQ(c.out, "xxxerr");

  auto missing = Child({});
  missing.program = "zent-no-such-program";
  c = process::Run(Background(), missing);
  EXPECT_FALSE(c.started);
  EXPECT_TRUE(Is(c.error, ErrNotFound));
}

TEST(WindowsRun, EnvironmentAndDirectory) {
  TempDir dir;
  ScopedEnv old("ZENT_PROC_VAR", "old");
  auto o = Child({"env", "zent_proc_var"});
  o.env = {{"Zent_Proc_Var", "new value"}};
  EXPECT_EQ(process::Run(Background(), o).out, "new value");

  auto cwd = Child({"cwd"});
  cwd.dir = dir.path().string();
  auto c = process::Run(Background(), cwd);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_TRUE(std::filesystem::equivalent(c.out, dir.path())) << c.out;
}

TEST(WindowsRun, LookPathAddsPathExtensions) {
  TempDir dir;
  std::filesystem::copy_file(ChildExe(), dir / "zent-child.exe");
  ScopedEnv path("PATH", ".;" + dir.path().string());
  auto found = LookPath("zent-child");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_TRUE(std::filesystem::equivalent(*found, dir / "zent-child.exe"));
  auto o = Child({"exit", "0"});
  o.program = "zent-child";
  EXPECT_TRUE(process::Run(Background(), o).ok());
}

TEST(WindowsRun, CancellationKillsTheChildAndWhatItStarted) {
  TempDir dir;
  auto pidfile = dir / "grandchild";
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return !ReadFile(pidfile).empty(); });
    cancel();
  });
  auto c = process::Run(ctx, Child({"tree", pidfile.string()}));
  canceller.join();
  EXPECT_TRUE(Is(c.error, ErrCanceled)) << c.error.Message();
  uint32_t grandchild = std::stoul(ReadFile(pidfile));
  EXPECT_TRUE(Eventually([&] { return Ended(grandchild); }));
}

TEST(WindowsStart, KillAndWait) {
  Options o;
  o.program = ChildExe();
  o.args = {"sleep"};
  auto child = Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_FALSE(child->TryWait().has_value());
  EXPECT_TRUE(child->Kill().ok());
  auto st = child->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
}

TEST(WindowsStart, BeforeRunSeesTheChildBeforeItsFirstInstruction) {
  TempDir dir;
  auto pidfile = dir / "grandchild";
  Options o;
  o.program = ChildExe();
  o.args = {"tree", pidfile.string()};
  bool ranEarly = true;
  uint32_t seenPid = 0;
  o.before_run = [&](const process::Child& c) {
    seenPid = c.Pid();
    // A running child writes the file within milliseconds; a suspended one
    // never does. The wait is bounded: its passing is the finding.
    ranEarly = Eventually([&] { return std::filesystem::exists(pidfile); }, 300ms);
  };
  auto child = Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_FALSE(ranEarly);
  EXPECT_EQ(seenPid, child->Pid());
  // Resumed afterwards: it runs and starts its own child.
  EXPECT_TRUE(Eventually([&] { return !ReadFile(pidfile).empty(); }));
  EXPECT_TRUE(child->Kill().ok());
  (void)child->Wait();
}

TEST(WindowsCommandInterpreter, RunsTheOwnersLineAsWritten) {
  auto o = CommandInterpreter("echo \"a b\"& exit 3");
  o.stdout_to = Stream::Capture;
  auto c = process::Run(Background(), o);
  EXPECT_EQ(c.status.code, 3) << c.error.Message();
  EXPECT_EQ(c.out, "\"a b\"\r\n");
}

}  // namespace
}  // namespace zent::process
