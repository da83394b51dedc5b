#include "shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/support.h"

using namespace std::chrono_literals;

namespace zent::shutdown {
namespace {

// What the sequence did, in order.
struct Trace {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return steps;
  }
};

Hooks tracingHooks(Trace& t, testing::LogCapture& logs) {
  return {
      .StopMiner = [&t](const Context&) { t.add("stop miner"); },
      .KillJobs = [&t] { t.add("kill jobs"); },
      // The worker's services log their last lines here; they must still
      // come before the log is closed.
      .Drain =
          [&t](const Context& limit) {
            t.add(limit.Deadline() ? "drain within the limit" : "drain without a limit");
            log::Print("worker shutdown complete");
          },
      .FlushLog = [&t, &logs] { t.add("flush log after " + logs.Lines().back()); },
      .RemoveIcon = [&t] { t.add("remove icon"); },
  };
}

TEST(ExitSequence, RunsInOrderOnceAndLaterRequestsReturnAtOnce) {
  testing::LogCapture logs;
  Trace t;
  Shutdown s;
  auto [ctx, cancel] = WithCancel(Background());
  s.Bind([&, cancel = cancel] { t.add("cancel"); cancel(); }, tracingHooks(t, logs));
  s.RequestExit("quit", [&](int code) { t.add("exit " + std::to_string(code)); });
  EXPECT_TRUE(ctx.Done());
  // The icon first: the system may cut the rest short.
  EXPECT_EQ(t.get(),
            (std::vector<std::string>{"remove icon", "cancel", "stop miner", "kill jobs", "drain within the limit",
                                      "flush log after worker shutdown complete", "exit 0"}));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"shutdown (quit) / 正在關閉（quit）", "shutdown complete / 已關閉",
                                                    "worker shutdown complete"}));

  s.RequestExit("WM_CLOSE", [&](int) { t.add("second exit"); });
  EXPECT_EQ(t.get().size(), 7u);
  EXPECT_EQ(logs.Lines().size(), 3u);
}

TEST(ExitSequence, BeforeBindItStillExits) {
  testing::LogCapture logs;
  Shutdown s;
  std::atomic<int> exits{0};
  s.RequestExit("CTRL_C_EVENT", [&](int code) { exits += code == 0 ? 1 : 100; });
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"shutdown (CTRL_C_EVENT) / 正在關閉（CTRL_C_EVENT）",
                                                    "shutdown complete / 已關閉"}));
}

TEST(ExitSequence, AToolWhoseWorkAStopCutsShortEndsWithItsFailureCode) {
  testing::LogCapture logs;
  Shutdown s;
  s.SetExitCode(1);
  int code = -1;
  s.RequestExit("CTRL_C_EVENT", [&](int c) { code = c; });
  EXPECT_EQ(code, 1);
}

TEST(ExitSequence, ConcurrentRequestsMakeOneSequenceAndAllWaitForIt) {
  testing::LogCapture logs;
  Shutdown s;
  std::atomic<int> exits{0};
  std::atomic<bool> kill_started{false};
  s.Bind(nullptr, {.StopMiner = nullptr,
                   .KillJobs = [&] {
                     kill_started = true;
                     std::this_thread::sleep_for(50ms);  // widen the window for the others
                   },
                   .Drain = nullptr,
                   .FlushLog = nullptr});
  std::vector<std::thread> requests;
  std::atomic<int> returned_before_exit{0};
  for (const char* reason : {"quit", "CTRL_CLOSE_EVENT", "signal", "WM_ENDSESSION"}) {
    requests.emplace_back([&, reason] {
      s.RequestExit(reason, [&](int) { ++exits; });
      if (exits.load() != 1) ++returned_before_exit;
    });
  }
  for (auto& r : requests) r.join();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(returned_before_exit, 0);
  int shutdownLines = 0;
  for (const auto& l : logs.Lines()) shutdownLines += l.rfind("shutdown (", 0) == 0;
  EXPECT_EQ(shutdownLines, 1);
}

TEST(ExitSequence, StopMinerGetsTheLimitAndOverrunningItIsLogged) {
  struct Case {
    const char* name;
    Duration limit;
    bool blocks;
    Duration want_limit;
    bool timed_out;
  } cases[] = {
      {"returns at once", 0ns, false, Budget, false},
      {"negative limit", -5s, false, Budget, false},
      {"blocks past its limit", 200ms, true, 200ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Shutdown s;
    s.SetLimit(c.limit);
    EXPECT_EQ(s.limit(), c.want_limit);
    std::atomic<bool> killed{false};
    // Shared with the miner's stop: one left running past its limit may
    // start late enough to write it after this case has ended.
    auto deadline = std::make_shared<std::optional<Clock::time_point>>();
    auto start = Clock::now();
    s.Bind(nullptr, {.StopMiner =
                         [deadline, blocks = c.blocks](const Context& ctx) {
                           *deadline = ctx.Deadline();
                           if (blocks) ctx.Wait();  // a miner that never stops by itself
                         },
                     .KillJobs = [&] { killed = true; },
                     .Drain = nullptr,
                     .FlushLog = nullptr});
    s.RequestExit("quit", [](int) {});
    EXPECT_TRUE(killed);
    const std::string timeout = "shutdown: stop timed out / 關閉逾時，強制結束子行程";
    EXPECT_EQ(logs.Contains(timeout), c.timed_out);
    if (!c.blocks) {
      ASSERT_TRUE(deadline->has_value());
      EXPECT_NEAR(std::chrono::duration<double>(**deadline - start).count(),
                  std::chrono::duration<double>(c.want_limit).count(), 1.0);
    }
    if (c.timed_out) {
      // The time-out line comes before the job is ended.
      auto lines = logs.Lines();
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1], timeout);
    }
  }
}

// The end of the Windows session: the process may end as soon as the tray
// answers, so EndSession returns only once the log is closed, and the
// miner's stop and the wait for the services may not hold that up. Each case
// starts the sequence its own way; the hooks wait for their context, as a
// miner's stop script or a service in the middle of a request would.
TEST(ExitSequence, TheSessionsEndClosesTheLogBeforeItReturns) {
  struct Case {
    const char* name;
    bool queryFirst;  // WM_QUERYENDSESSION started the sequence already
  } cases[] = {{"after the query started it", true}, {"started by the end itself", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Trace t;
    // Kept for good: the sequence's thread may outlive this loop's turn.
    // The list itself is never destroyed either, so the leak checker at the
    // process's end still finds every object through it.
    static auto* kept = new std::vector<Shutdown*>;
    auto& s = *kept->emplace_back(new Shutdown);
    // Shared with the miner's stop, which the session's end leaves running
    // on a thread of its own: it may set this after the case has ended.
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    s.Bind(nullptr, {.StopMiner =
                         [stopping](const Context& ctx) {
                           *stopping = true;
                           ctx.Wait();
                         },
                     .KillJobs = [&t] { t.add("kill jobs"); },
                     .Drain =
                         [&t](const Context& ctx) {
                           ctx.Wait();
                           t.add("drain");
                         },
                     .FlushLog = [&t] { t.add("flush log"); },
                     .RemoveIcon = nullptr});
    std::atomic<int> exits{0};
    auto exitFn = [&](int code) { exits += code == 0 ? 1 : 100; };
    std::thread query;
    if (c.queryFirst) {
      query = std::thread([&] { s.RequestExit("WM_QUERYENDSESSION", exitFn); });
      ASSERT_TRUE(testing::Eventually([&] { return stopping->load(); }));
    }
    s.EndSession("WM_ENDSESSION", exitFn);
    EXPECT_EQ(t.get(), (std::vector<std::string>{"kill jobs", "drain", "flush log"}));
    if (query.joinable()) query.join();
    EXPECT_TRUE(testing::Eventually([&] { return exits.load() == 1; }));
    EXPECT_TRUE(logs.Contains(c.queryFirst ? "shutdown (WM_QUERYENDSESSION) / 正在關閉（WM_QUERYENDSESSION）"
                                           : "shutdown (WM_ENDSESSION) / 正在關閉（WM_ENDSESSION）"));
    EXPECT_TRUE(logs.Contains("shutdown: stop timed out / 關閉逾時，強制結束子行程"));
  }
}

TEST(Console, ReasonTable) {
  struct Case {
    uint32_t event;
    std::optional<std::string> reason;
  } cases[] = {
      {CtrlC, "CTRL_C_EVENT"},           {CtrlBreak, "CTRL_BREAK_EVENT"},
      {CtrlClose, "CTRL_CLOSE_EVENT"},   {3, std::nullopt},
      {4, std::nullopt},                 {CtrlLogoff, "CTRL_LOGOFF_EVENT"},
      {CtrlShutdown, "CTRL_SHUTDOWN_EVENT"}, {7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(ConsoleReason(c.event), c.reason);
  }
}

// A worker started from a console shares it with the shell: a Ctrl+C for
// another command run there later must not stop the worker.
TEST(Console, CtrlCIsAStopRequestOnlyWhileTheWorkerOwnsTheConsole) {
  constexpr uint32_t worker = 40, shell = 30, other = 50, companion = 35, explorer = 4;
  struct Case {
    const char* name;
    std::vector<uint32_t> attached;
    std::vector<uint32_t> starters;
    bool ours;
  } cases[] = {
      {"a console of its own", {worker}, {explorer, 0}, true},
      {"only the shell that started it besides (waiting, or at its prompt)", {shell, worker}, {shell, explorer}, true},
      {"another command runs in front of the worker", {shell, worker, other}, {shell, explorer}, false},
      {"a program of another shell on the console", {worker, other}, {shell, explorer}, false},
      // zent-gpu-worker.com waits for the worker: the shell waits for it.
      {"started through the console companion", {shell, companion, worker}, {companion, shell}, true},
      {"the companion, and another command", {shell, companion, worker, other}, {companion, shell}, false},
      {"the console's list cannot be read", {}, {shell, explorer}, true},
      {"the starters could not be told", {shell, worker}, {0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleEventIsOurs(CtrlC, c.attached, worker, c.starters), c.ours);
    EXPECT_EQ(ConsoleEventIsOurs(CtrlBreak, c.attached, worker, c.starters), c.ours);
    // The console closing, the session ending: the worker goes whatever runs.
    for (uint32_t event : {CtrlClose, CtrlLogoff, CtrlShutdown}) {
      EXPECT_TRUE(ConsoleEventIsOurs(event, c.attached, worker, c.starters)) << event;
    }
  }
}

TEST(Console, UndefinedEventsGoToTheNextHandlerAtOnce) {
  testing::LogCapture logs;
  EXPECT_FALSE(onConsole(3));
  EXPECT_FALSE(onConsole(4));
  EXPECT_TRUE(logs.Lines().empty());
}

// Messages of a stand-in worker's log lines, without their timestamps.
std::vector<std::string> messages(std::vector<std::string> lines) {
  for (auto& l : lines) l = l.size() >= 20 ? l.substr(20) : l;
  return lines;
}

// Closing the console gives the process about 5 s, as the session's end
// does: the sequence is hurried (the miner's stop gets no time, the job ends
// every child at once). Ctrl+C and Ctrl+Break leave it its usual course.
TEST(Console, HandledEventRunsTheSequenceAndEndsTheProcess) {
  const std::vector<std::string> calm{"icon removed", "miner stopped", "shutdown complete / 已關閉", "log closed"};
  const std::vector<std::string> hurried{"icon removed", "shutdown: stop timed out / 關閉逾時，強制結束子行程",
                                         "shutdown complete / 已關閉", "log closed"};
  struct Case {
    uint32_t event;
    const std::vector<std::string>& after;
  } cases[] = {{CtrlC, calm}, {CtrlBreak, calm}, {CtrlClose, hurried}, {CtrlLogoff, hurried}, {CtrlShutdown, hurried}};
  for (const auto& c : cases) {
    std::string reason = *ConsoleReason(c.event);
    SCOPED_TRACE(reason);
    EXPECT_EQ(ConsoleEventEndsSoon(c.event), &c.after == &hurried);
    testing::TestProgram p({testing::HelperPath("shutdown_worker"), "console", std::to_string(c.event)},
                           {testing::ErrorTo::Stdout, ""});
    ASSERT_TRUE(p.Started());
    auto out = messages(p.RestOfOutput());
    EXPECT_EQ(p.Wait(), 0);
    std::vector<std::string> want{"shutdown (" + reason + ") / 正在關閉（" + reason + "）"};
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace zent::shutdown
