#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "client/client.h"
#include "support/support.h"
#include "worker/register.h"

using namespace std::chrono_literals;

namespace zent::worker {
namespace {

Error refusal(int status, std::string body) {
  client::RegisterError re{.Status = status, .Body = std::move(body)};
  return Error::WithDetail(re.Error(), re);
}

TEST(RegisterBackoff, ScheduleAndTexts) {
  struct Case {
    int n;
    const char* en;
    const char* zh;
  } cases[] = {{0, "1m0s", "1 分鐘"},  {1, "2m0s", "2 分鐘"},   {2, "4m0s", "4 分鐘"},   {3, "8m0s", "8 分鐘"},
               {4, "16m0s", "16 分鐘"}, {5, "30m0s", "30 分鐘"}, {6, "30m0s", "30 分鐘"}, {1000, "30m0s", "30 分鐘"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatDuration(registerBackoff(c.n)), c.en);
    EXPECT_EQ(waitZH(registerBackoff(c.n)), c.zh);
  }
  EXPECT_EQ(waitZH(45s), "45 秒");
  EXPECT_EQ(waitZH(119s), "1 分鐘");
}

TEST(RegisterRefusal, ExplainsEachCase) {
  struct Case {
    Error err;
    std::string zh, en;
  } cases[] = {
      {Error::New("Post \"http://127.0.0.1:9/api/gpu/register\": connection refused"), "暫時連不上協調伺服器",
       "Coordinator unreachable (Post \"http://127.0.0.1:9/api/gpu/register\": connection refused)"},
      {refusal(403, "Too many workers PER IP"), "協調伺服器暫不接受新註冊：同一網路（IP）上的工作機已達上限",
       "Coordinator registration refused: too many workers on this network (IP) (register status 403: Too many "
       "workers PER IP)"},
      {refusal(403, "banned"), "協調伺服器拒絕註冊（狀態 403）",
       "Coordinator registration refused (register status 403: banned)"},
      {refusal(404, "not found"), "協調伺服器拒絕註冊（狀態 404）",
       "Coordinator registration refused (register status 404: not found)"},
      {refusal(503, "maintenance"), "協調伺服器暫時無法註冊（狀態 503）",
       "Coordinator registration failed (register status 503: maintenance)"},
      {Wrap(refusal(500, "oops"), "register"), "協調伺服器暫時無法註冊（狀態 500）",
       "Coordinator registration failed (register status 500: oops)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    auto [zh, en] = registerRefusal(c.err);
    EXPECT_EQ(zh, c.zh);
    EXPECT_EQ(en, c.en);
  }
}

TEST(RegisterUntilAccepted, LogsChineseFirstThenWaitsWithGrowingBackoff) {
  testing::LogCapture cap;
  int calls = 0;
  std::vector<Duration> waits, heard;
  bool ok = registerUntilAccepted(
      Background(),
      [&](const Context&) { return ++calls < 3 ? Error::New("dial tcp: connection refused") : Error(); },
      registerBackoff,
      [&](const Context&, Duration d) {
        waits.push_back(d);
        return true;
      },
      // The status board hears each failure with the wait before the next try.
      [&](const Error& err, Duration d) {
        EXPECT_EQ(err.Message(), "dial tcp: connection refused");
        heard.push_back(d);
      });
  EXPECT_TRUE(ok);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(waits, (std::vector<Duration>{60s, 120s}));
  EXPECT_EQ(heard, waits);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "暫時連不上協調伺服器，1 分鐘後自動重試。閒置挖礦和 Folding@home 照常運行，程式不會退出。");
  EXPECT_EQ(lines[1],
            "Coordinator unreachable (dial tcp: connection refused); retrying in 1m0s. Idle mining and Folding@home "
            "keep running; the worker does not exit.");
  EXPECT_NE(lines[2].find("2 分鐘後自動重試"), std::string::npos);
  EXPECT_NE(lines[3].find("retrying in 2m0s."), std::string::npos);
}

TEST(RegisterUntilAccepted, FirstSuccessLogsNothing) {
  testing::LogCapture cap;
  EXPECT_TRUE(registerUntilAccepted(
      Background(), [](const Context&) { return Error(); }, registerBackoff,
      [](const Context&, Duration) { return true; }));
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(RegisterUntilAccepted, StopDuringWaitEndsAtOnceWithoutAnotherAttempt) {
  testing::LogCapture cap;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls{0};
  std::thread stopper([&, c = cancel] {
    ASSERT_TRUE(cap.WaitFor("retrying in 1m0s"));
    c();
  });
  auto started = Clock::now();
  bool ok = registerUntilAccepted(
      ctx, [&](const Context&) { calls++; return refusal(503, "busy"); }, registerBackoff, SleepCtx);
  stopper.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_LT(Clock::now() - started, 30s);  // the real wait is a minute; the stop cut it short
}

TEST(RegisterUntilAccepted, ErrorAfterStopIsNotLogged) {
  testing::LogCapture cap;
  auto [ctx, cancel] = WithCancel(Background());
  bool ok = registerUntilAccepted(
      ctx,
      [&](const Context&) {
        cancel();
        return Error::New("context canceled");
      },
      registerBackoff, SleepCtx);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(cap.Lines().empty());
}

}  // namespace
}  // namespace zent::worker
