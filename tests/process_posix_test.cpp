// The process module on Linux, against real programs of the base system
// (sh, printf, head, sleep).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "process/posix.h"
#include "process/process.h"
#include "support/eventually.h"
#include "support/support.h"

using namespace std::chrono_literals;

namespace zent::process {
namespace {

using zent::testing::ReadFile;
using zent::testing::ScopedEnv;
using zent::testing::Eventually;
using zent::testing::TempDir;
using zent::testing::WriteFile;

// True when the process is gone or only a zombie waiting for a parent.
bool Gone(uint32_t pid) {
  auto st = readProcStat(static_cast<pid_t>(pid));
  return !st || st->state == 'Z' || st->state == 'X';
}

Options Program(std::string program, std::vector<std::string> args = {}) {
  Options o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.stdout_to = Stream::Capture;
  o.stderr_to = Stream::Capture;
  return o;
}

TEST(Run, ArgumentsArriveUnchanged) {
  // printf repeats its format for every argument: one NUL-terminated
  // argument each, so the output shows exactly what the program received.
  std::vector<std::string> args = {
      "plain",        "with space",    "two  spaces",   "\"quoted\"", "it's",   "$HOME",  "`id`", "$(id)",
      "-n",           "--flag=x",      "",              "back\\slash\\", "a\"b\\\"c", "tab\there", "new\nline",
      "*", ";", "|", "&&", "漢字 UTF-8", "%s",
  };
  std::vector<std::string> printf_args = {"%s\\0"};
  printf_args.insert(printf_args.end(), args.begin(), args.end());
  auto c = process::Run(Background(), Program("printf", printf_args));
  ASSERT_TRUE(c.ok()) << c.error.Message() << c.err_out;
  std::vector<std::string> got;
  for (size_t start = 0; start < c.out.size();) {
    auto nul = c.out.find('\0', start);
    ASSERT_NE(nul, std::string::npos);
    got.push_back(c.out.substr(start, nul - start));
    start = nul + 1;
  }
  EXPECT_EQ(got, args);
}

TEST(Run, ExitStatusesAndErrors) {
  struct Case {
    std::string script;
    int64_t code;
    int signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto c = process::Run(Background(), Program("sh", {"-c", tc.script}));
    EXPECT_TRUE(c.started);
    EXPECT_EQ(c.status.code, tc.code);
    EXPECT_EQ(c.status.signal, tc.signal);
    EXPECT_EQ(c.error.Message(), tc.text);
    EXPECT_EQ(Is(c.error, ErrExit), !tc.text.empty());
  }
}

TEST(Run, StartFailuresStartNothing) {
  TempDir dir;
  WriteFile(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string text;
  } cases[] = {
      {"", "exec: no command"},
      {"zent-no-such-program", "exec: \"zent-no-such-program\": executable file not found in $PATH"},
      {(dir / "missing").string(), "fork/exec " + (dir / "missing").string() + ": No such file or directory"},
      {(dir / "not-executable").string(),
       "fork/exec " + (dir / "not-executable").string() + ": Permission denied"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program);
    auto o = Program(tc.program);
    bool hooked = false;
    o.before_run = [&](const Child&) { hooked = true; };
    auto c = process::Run(Background(), o);
    EXPECT_FALSE(c.started);
    EXPECT_EQ(c.error.Message(), tc.text);
    EXPECT_FALSE(hooked);
  }
  EXPECT_TRUE(Is(process::Run(Background(), Program("zent-no-such-program")).error, ErrNotFound));
}

TEST(Run, CaptureSeparatesStreamsMergesOnRequestAndKeepsTheCap) {
  auto c = process::Run(Background(), Program("sh", {"-c", "echo out; echo err >&2; echo out2"}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.out, "out\nout2\n");
  EXPECT_EQ(c.err_out, "err\n");

  auto merged = Program("sh", {"-c", "echo out; echo err >&2; echo out2"});
  merged.stderr_to = Stream::Stdout;
  c = process::Run(Background(), merged);
  EXPECT_EQ(c.out, "out\nerr\nout2\n");
  EXPECT_EQ(c.err_out, "");

  // A program that writes far past the cap is not blocked: the rest is read
  // and dropped, and the run succeeds.
  auto big = Program("head", {"-c", "1000000", "/dev/zero"});
  big.capture_limit = 1000;
  c = process::Run(Background(), big);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_EQ(c.out.size(), 1000u);
  EXPECT_TRUE(c.out_truncated);
  EXPECT_FALSE(c.err_truncated);
}

TEST(Run, EnvironmentDirectoryAndFiles) {
  TempDir dir;
  ScopedEnv keep("ZENT_PROC_KEEP", "kept");
  ScopedEnv replace("ZENT_PROC_REPLACE", "old");
  auto o = Program("sh", {"-c", "echo \"$ZENT_PROC_KEEP $ZENT_PROC_REPLACE $ZENT_PROC_NEW\"; pwd"});
  o.env = {{"ZENT_PROC_REPLACE", "new"}, {"ZENT_PROC_NEW", "added"}};
  o.dir = dir.path().string();
  auto c = process::Run(Background(), o);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_EQ(c.out, "kept new added\n" + std::filesystem::canonical(dir.path()).string() + "\n");

  // Both streams appended to one file, after what it already held.
  auto log = dir / "package.log";
  WriteFile(log, "before\n");
  auto f = Program("sh", {"-c", "echo one; echo two >&2; echo three"});
  f.stdout_to = f.stderr_to = Stream::File;
  f.stdout_file = f.stderr_file = log.string();
  c = process::Run(Background(), f);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_EQ(ReadFile(log), "before\none\ntwo\nthree\n");

  f.stdout_file = f.stderr_file = (dir / "no-dir" / "x.log").string();
  c = process::Run(Background(), f);
  EXPECT_FALSE(c.started);
  EXPECT_EQ(c.error.Message(), "open " + f.stdout_file + ": No such file or directory");
}

TEST(LookPath, SearchesAbsolutePathEntriesOnly) {
  TempDir a, b;
  WriteFile(a / "zent-tool", "#!/bin/sh\necho from-a\n");
  WriteFile(b / "zent-tool", "#!/bin/sh\necho from-b\n");
  std::filesystem::permissions(b / "zent-tool", std::filesystem::perms::owner_all);
  std::filesystem::create_directory(a / "zent-dir");  // a directory is not a program

  // a's copy is not executable, so b's is the one found; the current
  // directory and relative entries are never searched.
  ScopedEnv path("PATH", ":.:relative:" + a.path().string() + ":" + b.path().string() + ":/usr/bin:/bin");
  auto found = LookPath("zent-tool");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (b / "zent-tool").string());
  EXPECT_FALSE(LookPath("zent-dir").has_value());
  EXPECT_EQ(*LookPath("./zent-tool"), "./zent-tool");
  EXPECT_EQ(process::Run(Background(), Program("zent-tool")).out, "from-b\n");

  std::filesystem::permissions(a / "zent-tool", std::filesystem::perms::owner_all);
  {
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(b.path());
    ScopedEnv only_dot("PATH", ".");
    EXPECT_TRUE(Is(LookPath("zent-tool").error(), ErrNotFound));
    std::filesystem::current_path(cwd);
  }

  // A relative program is taken relative to the working directory.
  auto rel = Program("./zent-tool");
  rel.dir = a.path().string();
  EXPECT_EQ(process::Run(Background(), rel).out, "from-a\n");
}

TEST(Run, CancellationKillsTheProcessGroupPromptly) {
  TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    Eventually([&] { return std::filesystem::exists(pidfile) && !ReadFile(pidfile).empty(); });
    cancel();
  });
  // The grandchild keeps the output pipe open too: cancellation must not
  // wait for it.
  auto o = Program("sh", {"-c", "sleep 1000 & echo $! > " + pidfile.string() + "; wait"});
  auto start = Clock::now();
  auto c = process::Run(ctx, o);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(c.started);
  EXPECT_TRUE(Is(c.error, ErrCanceled)) << c.error.Message();
  EXPECT_EQ(c.status.signal, SIGKILL);
  uint32_t grandchild = std::stoul(ReadFile(pidfile));
  EXPECT_TRUE(Eventually([&] { return Gone(grandchild); }));
}

TEST(Run, DeadlineAndEndedContext) {
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto c = process::Run(ctx, Program("sleep", {"1000"}));
  EXPECT_TRUE(Is(c.error, ErrDeadlineExceeded)) << c.error.Message();

  auto [done, cancel2] = WithCancel(Background());
  cancel2();
  c = process::Run(done, Program("sh", {"-c", "exit 0"}));
  EXPECT_FALSE(c.started);
  EXPECT_TRUE(Is(c.error, ErrCanceled));
}

TEST(Start, KillWaitAndManyWaiters) {
  auto o = Program("sleep", {"1000"});
  o.stdout_to = o.stderr_to = Stream::Discard;
  std::vector<uint32_t> hooked;
  o.before_run = [&](const Child& c) { hooked.push_back(c.Pid()); };
  auto child = Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  EXPECT_GT(child->Pid(), 0u);
  EXPECT_EQ(hooked, std::vector<uint32_t>{child->Pid()});
  EXPECT_FALSE(child->TryWait().has_value());
  // It leads a group of its own.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child->Pid())), static_cast<pid_t>(child->Pid()));

  std::vector<std::thread> waiters;
  std::atomic<int> killed{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto st = child->Wait();
      if (st && st->signal == SIGKILL) ++killed;
    });
  }
  EXPECT_TRUE(child->Kill().ok());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(killed.load(), 4);
  EXPECT_EQ(child->TryWait()->String(), "signal: killed");
  // Reaped: no zombie stays behind, and Kill after the end does nothing.
  EXPECT_FALSE(readProcStat(static_cast<pid_t>(child->Pid())).has_value());
  EXPECT_TRUE(child->Kill().ok());
}

TEST(Start, RefusesCaptureAndRawCommandLines) {
  auto capture = Program("true");
  EXPECT_FALSE(Start(capture).has_value());
  Options raw;
  raw.program = "true";
  raw.raw_args = "/C x";
  EXPECT_FALSE(Start(raw).has_value());
}

TEST(Start, ChildOfAShortLivedThreadOutlivesIt) {
  // The parent-death signal belongs to the forking thread; children must
  // not die with the task that happened to start them.
  Child child;
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    Options o;
    o.program = "sleep";
    o.args = {"1000"};
    child = *Start(o);
  }).join();
  auto task = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(task); }));
  EXPECT_FALSE(child.TryWait().has_value());
  EXPECT_FALSE(Gone(child.Pid()));
  child.Kill();
  EXPECT_EQ(child.Wait()->signal, SIGKILL);
}

TEST(Start, UnwaitedChildIsStillReaped) {
  uint32_t pid;
  {
    Options o;
    o.program = "true";
    auto child = Start(o);
    ASSERT_TRUE(child.has_value());
    pid = child->Pid();
  }
  EXPECT_TRUE(Eventually([&] { return !readProcStat(static_cast<pid_t>(pid)).has_value(); }));
}

TEST(Start, ChildInheritsNoStrayDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 3);
  auto c = process::Run(Background(), Program("sh", {"-c", "ls /proc/$$/fd"}));
  ::close(stray);
  ASSERT_TRUE(c.ok()) << c.error.Message();
  EXPECT_EQ(c.out, "0\n1\n2\n");
}

TEST(CommandInterpreter, RunsTheOwnersLineThroughTheShell) {
  auto o = CommandInterpreter("echo \"$0\" | tr a-z A-Z; exit 4");
  o.stdout_to = Stream::Capture;
  auto c = process::Run(Background(), o);
  EXPECT_EQ(c.out, "/BIN/SH\n");
  EXPECT_EQ(c.status.code, 4);
}

TEST(Snapshot, ListsThisProcessWithItsParent) {
  auto snap = Snapshot();
  ASSERT_TRUE(snap.has_value());
  auto self = std::find_if(snap->begin(), snap->end(), [](auto& e) { return e.pid == uint32_t(::getpid()); });
  ASSERT_NE(self, snap->end());
  EXPECT_EQ(self->ppid, uint32_t(::getppid()));
}

}  // namespace
}  // namespace zent::process
