// The Linux job with real processes: a child with a grandchild in its group
// and one that escaped into its own session, a worker killed outright, a
// worker that simply returns, Terminate, and the adopted orphans.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "process/posix.h"
#include "process/process.h"
#include "procjob/procjob.h"
#include "support/eventually.h"
#include "support/support.h"

using namespace std::chrono_literals;

namespace zent::procjob {
namespace {

using zent::testing::BuildDir;
using zent::testing::LogCapture;
using zent::testing::ReadFile;
using zent::testing::Eventually;
using zent::testing::TempDir;

bool Gone(pid_t pid) {
  auto st = process::readProcStat(pid);
  return !st || st->state == 'Z' || st->state == 'X';
}

pid_t PidIn(const std::filesystem::path& p) {
  std::string text;
  EXPECT_TRUE(Eventually([&] { return !(text = ReadFile(p)).empty(); })) << p;
  return text.empty() ? 0 : std::stoi(text);
}

std::string Helper() { return (BuildDir() / "tests" / "procjob_worker_posix").string(); }

// Runs the helper to its end and returns its standard output.
std::string RunHelper(std::vector<std::string> args) {
  process::Options o;
  o.program = Helper();
  o.args = std::move(args);
  o.stdout_to = process::Stream::Capture;
  o.stderr_to = process::Stream::Inherit;
  auto c = process::Run(Background(), o);
  EXPECT_TRUE(c.ok()) << c.error.Message();
  return c.out;
}

TEST(Job, WorkerEndTakesTheWholeTreeDown) {
  for (std::string end : {"kill", "exit"}) {
    SCOPED_TRACE(end);
    TempDir dir;
    auto out = dir / "out";
    process::Options o;
    o.program = Helper();
    o.args = {"tree", dir.path().string(), end == "kill" ? "block" : "exit"};
    o.stdout_to = process::Stream::File;
    o.stdout_file = out.string();
    o.stderr_to = process::Stream::Inherit;
    auto worker = process::Start(o);
    ASSERT_TRUE(worker.has_value()) << worker.error().Message();
    ASSERT_TRUE(Eventually([&] { return ReadFile(out).find('\n') != std::string::npos; }));
    EXPECT_EQ(ReadFile(out), "assigned: \n");
    pid_t child = PidIn(dir / "child"), grouped = PidIn(dir / "grouped"), escaped = PidIn(dir / "escaped");
    ASSERT_FALSE(Gone(child));
    ASSERT_FALSE(Gone(escaped));
    ASSERT_EQ(process::readProcStat(escaped)->sid, escaped);

    if (end == "kill") {
      ::kill(static_cast<pid_t>(worker->Pid()), SIGKILL);
    } else {
      std::ofstream(dir / "go") << "\n";
    }
    auto status = worker->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->String(), end == "kill" ? "signal: killed" : "exit status 0");
    EXPECT_TRUE(Eventually([&] { return Gone(child); }));
    EXPECT_TRUE(Eventually([&] { return Gone(grouped); }));
    EXPECT_TRUE(Eventually([&] { return Gone(escaped); }));
  }
}

TEST(Job, AssignOfAnUnstartedChildCreatesNothing) {
  EXPECT_EQ(RunHelper({"unstarted"}), "result: \nlog lines: 0\nchildren: 0\n");
}

TEST(Job, FailedCreationIsRecordedAndReturnedEveryTime) {
  EXPECT_EQ(RunHelper({"create-fails"}),
            "first: create: socketpair: Too many open files\nsame: 1\ncreation logged: 1\nchildren: 0\n");
}

TEST(Job, TerminateEndsEveryAssignedProcessAndTheJobStays) {
  TempDir dir;
  LogCapture logs;
  process::Options o;
  o.program = "sh";
  o.args = {"-c", "setsid sleep 1000 & echo $! > " + (dir / "escaped").string() + "; sleep 1000 & echo $! > " +
                      (dir / "grouped").string() + "; wait"};
  auto child = process::Start(o);
  ASSERT_TRUE(child.has_value());
  pid_t grouped = PidIn(dir / "grouped"), escaped = PidIn(dir / "escaped");
  ASSERT_TRUE(Eventually([&] {
    auto st = process::readProcStat(escaped);
    return st && st->sid == escaped;
  }));
  EXPECT_TRUE(Assign(*child).ok());

  Terminate();
  EXPECT_EQ(child->Wait()->signal, SIGKILL);
  EXPECT_TRUE(Gone(grouped));
  EXPECT_TRUE(Gone(escaped));

  // The job outlives Terminate: a later child joins it and is ended too.
  process::Options sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"1000"};
  auto next = process::Start(sleeper);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(Assign(*next).ok());
  Terminate();
  EXPECT_EQ(next->Wait()->signal, SIGKILL);
  // A never-started child is not an error.
  EXPECT_TRUE(Assign(process::Child()).ok());
  EXPECT_FALSE(logs.Contains("job object open"));
}

TEST(Job, AssignOfAChildThatAlreadyEndedReportsIt) {
  LogCapture logs;
  process::Options o;
  o.program = "true";
  auto child = process::Start(o);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->Wait().has_value());
  Error err = Assign(*child);
  EXPECT_EQ(err.Message(), "No such process");
  EXPECT_TRUE(logs.Contains(fmt::format("job object open pid {}: No such process", child->Pid())));
}

TEST(Job, AdoptedOrphansAreReapedAndTheirStatusIsNotStolen) {
  TempDir dir;
  auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  process::Options o;
  o.program = "sh";
  o.args = {"-c", "read x < " + gate.string() + "; setsid sleep 1000 & echo $! > " + (dir / "orphan").string()};
  auto child = process::Start(o);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(Assign(*child).ok());  // from here the worker is a subreaper
  std::ofstream(gate) << "go\n";
  pid_t orphan = PidIn(dir / "orphan");
  // The child's own status still reaches its Wait.
  EXPECT_EQ(child->Wait()->String(), "exit status 0");
  ASSERT_TRUE(Eventually([&] {
    auto st = process::readProcStat(orphan);
    return st && st->ppid == ::getpid();
  }));
  ::kill(orphan, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !process::readProcStat(orphan).has_value(); }));
}

}  // namespace
}  // namespace zent::procjob
