// Stop signals reaching a real stand-in worker process.
#include <signal.h>

#include <gtest/gtest.h>

#include "shutdown/shutdown.h"
#include "support/child.h"

namespace zent::shutdown {
namespace {

std::vector<std::string> messages(std::vector<std::string> lines) {
  for (auto& l : lines) l = l.size() >= 20 ? l.substr(20) : l;
  return lines;
}

testing::TestProgram startWorker(const std::string& mode) {
  return testing::TestProgram({testing::HelperPath("shutdown_worker"), mode}, {testing::ErrorTo::Stdout, ""});
}

bool waitReady(testing::TestProgram& p) {
  for (auto line = p.ReadLine(); line; line = p.ReadLine()) {
    if (line->size() >= 20 && line->substr(20) == "ready") return true;
  }
  return false;
}

TEST(Signals, EachStopSignalRunsTheSequenceThroughTheRun) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto p = startWorker("run");
    ASSERT_TRUE(waitReady(p));
    ::kill(p.Pid(), sig);
    auto out = messages(p.RestOfOutput());
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"shutdown (signal) / 正在關閉（signal）", "icon removed", "miner stopped",
                                             "shutdown complete / 已關閉", "log closed",
                                             "worker shutdown complete"}));
  }
}

TEST(Signals, WithoutAStopContextTheSignalIsTheReason) {
  auto p = startWorker("direct");
  ASSERT_TRUE(waitReady(p));
  ::kill(p.Pid(), SIGHUP);
  auto out = messages(p.RestOfOutput());
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(out, (std::vector<std::string>{"shutdown (SIGHUP) / 正在關閉（SIGHUP）", "icon removed", "miner stopped",
                                           "shutdown complete / 已關閉", "log closed"}));
}

// The tray's Quit and a terminate signal at the same moment: one sequence,
// one exit, whichever came first.
TEST(Signals, QuitAndSignalTogetherMakeOneShutdown) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto p = startWorker("run");
    ASSERT_TRUE(waitReady(p));
    p.WriteLine("quit");
    ::kill(p.Pid(), SIGTERM);
    auto out = messages(p.RestOfOutput());
    EXPECT_EQ(p.Wait(), 0);
    int starts = 0, completes = 0;
    for (const auto& l : out) {
      starts += l.rfind("shutdown (", 0) == 0;
      completes += l == "shutdown complete / 已關閉";
    }
    EXPECT_EQ(starts, 1) << ::testing::PrintToString(out);
    EXPECT_EQ(completes, 1) << ::testing::PrintToString(out);
  }
}

}  // namespace
}  // namespace zent::shutdown
