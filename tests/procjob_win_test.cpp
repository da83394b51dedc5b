// The Windows job (under Wine in CI): Terminate, and the system ending the
// job when the worker's process goes, by exit or by being killed.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "base/context.h"
#include "process/process.h"
#include "procjob/procjob.h"
#include "support/eventually.h"
#include "support/support.h"

using namespace std::chrono_literals;

namespace zent::procjob {
namespace {

using zent::testing::BuildDir;
using zent::testing::Eventually;
using zent::testing::LogCapture;
using zent::testing::ReadFile;
using zent::testing::TempDir;

std::string Exe(const char* name) { return (BuildDir() / "tests" / name).string(); }

uint32_t PidIn(const std::filesystem::path& p) {
  std::string text;
  EXPECT_TRUE(Eventually([&] { return !(text = ReadFile(p)).empty(); }, 20s)) << p;
  return text.empty() ? 0 : std::stoul(text);
}

// The exit code once the process has ended; nullopt while it runs.
std::optional<DWORD> ExitCode(uint32_t pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return DWORD(0);
  std::optional<DWORD> code;
  DWORD c = 0;
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ::GetExitCodeProcess(h, &c)) code = c;
  ::CloseHandle(h);
  return code;
}

bool InJob(uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  BOOL in = FALSE;
  if (h) ::IsProcessInJob(h, nullptr, &in);
  if (h) ::CloseHandle(h);
  return in;
}

TEST(WindowsJob, TerminateEndsTheChildAndItsDescendantsWithCode1) {
  TempDir dir;
  LogCapture logs;
  process::Options o;
  o.program = Exe("process_child_win.exe");
  o.args = {"tree", (dir / "grandchild").string()};
  auto child = process::Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  uint32_t grandchild = PidIn(dir / "grandchild");
  ASSERT_TRUE(Assign(*child).ok());
  EXPECT_TRUE(InJob(child->Pid()));
  EXPECT_TRUE(InJob(grandchild));

  Terminate();
  EXPECT_EQ(child->Wait()->code, 1);
  EXPECT_TRUE(Eventually([&] { return ExitCode(grandchild).has_value(); }));
  EXPECT_EQ(ExitCode(grandchild).value_or(0), 1u);
  EXPECT_TRUE(logs.Contains("child processes join a kill-on-close job / 子行程已放入工作物件，本行程結束時一併關閉") ||
              !logs.Contains("job object"));
  EXPECT_FALSE(logs.Contains("job object open"));
}

TEST(WindowsJob, ChildAssignedBeforeItRunsTakesItsFirstGrandchildAlong) {
  TempDir dir;
  process::Options o;
  o.program = Exe("process_child_win.exe");
  o.args = {"tree", (dir / "grandchild").string()};
  bool assigned = false;
  o.before_run = [&](const process::Child& c) { assigned = Assign(c).ok() && InJob(c.Pid()); };
  auto child = process::Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_TRUE(assigned);
  // In the job from its first moment: inherited from the child, not found
  // by a later walk.
  uint32_t grandchild = PidIn(dir / "grandchild");
  EXPECT_TRUE(InJob(grandchild));
  ASSERT_TRUE(child->Kill().ok());
  (void)child->Wait();
}

TEST(WindowsJob, EndOfTheWorkerEndsTheJob) {
  for (std::string end : {"kill", "exit"}) {
    SCOPED_TRACE(end);
    TempDir dir;
    auto out = dir / "out";
    process::Options o;
    o.program = Exe("procjob_worker_win.exe");
    o.args = {"tree", dir.path().string(), end == "kill" ? "block" : "exit"};
    o.stdout_to = process::Stream::File;
    o.stdout_file = out.string();
    o.stderr_to = process::Stream::Inherit;
    auto worker = process::Start(o);
    ASSERT_TRUE(worker.has_value()) << worker.error().Message();
    ASSERT_TRUE(Eventually([&] { return ReadFile(out).find('\n') != std::string::npos; }, 30s));
    EXPECT_EQ(ReadFile(out), "assigned: \n");
    uint32_t child = PidIn(dir / "child"), grandchild = PidIn(dir / "grandchild");
    EXPECT_FALSE(ExitCode(child).has_value());
    EXPECT_FALSE(ExitCode(grandchild).has_value());

    // Killing the worker's process alone: its job handle is closed by the
    // system, which ends the job.
    if (end == "kill") {
      ASSERT_TRUE(worker->KillProcess().ok());
    } else {
      zent::testing::WriteFile(dir / "go", "\n");
    }
    ASSERT_TRUE(worker->Wait().has_value());
    EXPECT_TRUE(Eventually([&] { return ExitCode(child).has_value(); }));
    EXPECT_TRUE(Eventually([&] { return ExitCode(grandchild).has_value(); }));
  }
}

TEST(WindowsJob, AssignOfAnUnstartedChildCreatesNothing) {
  process::Options o;
  o.program = Exe("procjob_worker_win.exe");
  o.args = {"unstarted"};
  o.stdout_to = process::Stream::Capture;
  auto c = process::Run(Background(), o);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_EQ(c.out, "result: \nlog lines: 0\n");
}

}  // namespace
}  // namespace zent::procjob
