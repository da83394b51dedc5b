#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/waitgroup.h"
#include "support/support.h"

using namespace std::chrono_literals;

namespace zent {
namespace {

TEST(Error, WrappingKeepsIdentityAndText) {
  const Error sentinel = Error::New("pin mismatch");
  Error wrapped = Wrap(Wrapf(sentinel, "verify {}: {}", "rigel.zip", sentinel), "install");
  EXPECT_EQ(wrapped.Message(), "install: verify rigel.zip: pin mismatch");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("pin mismatch")));  // same text, other identity
  EXPECT_FALSE(Is(Error(), sentinel));
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.Message());
}

TEST(Error, DetailReachableThroughWraps) {
  struct Status {
    int code;
  };
  Error err = Wrap(Error::WithDetail("status 403", Status{403}), "register");
  ASSERT_NE(err.As<Status>(), nullptr);
  EXPECT_EQ(err.As<Status>()->code, 403);
  EXPECT_EQ(err.As<int>(), nullptr);
  EXPECT_EQ(Error::New("plain").As<Status>(), nullptr);
  EXPECT_EQ(Error().As<Status>(), nullptr);
}

TEST(FormatDuration, GoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {45s, "45s"},         {60s, "1m0s"},         {90s, "1m30s"},
      {3600s, "1h0m0s"},  {1800s, "30m0s"},     {3723s, "1h2m3s"},     {1500ms, "1.5s"},
      {250ms, "250ms"},   {1us, "1\u00b5s"},    {7ns, "7ns"},          {-90s, "-1m30s"},
      {100h, "100h0m0s"}, {61001ms, "1m1.001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(Quote, GoEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"pool.example:3333", "\"pool.example:3333\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"礦池", "\"礦池\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TrimSpace, UnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u3000全形\u00a0"), "全形");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(Fields(" a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

TEST(JSON, WriterMatchesWireRules) {
  Json v = {{"workerId", "w<1>&"}, {"b", true}, {"a", 1}, {"Z", nullptr}, {"list", {1, 2}}};
  EXPECT_EQ(MarshalJSON(v), R"({"Z":null,"a":1,"b":true,"list":[1,2],"workerId":"w\u003c1\u003e\u0026"})");

  std::string s;
  AppendJSONString(s, std::string("ok\xffz\x01\u2028\"\\\b\f", 12));
  EXPECT_EQ(s, R"("ok\ufffdz\u0001\u2028\"\\\b\f")");
}

TEST(JSON, FloatsShortestRoundTrip) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {600, "600"},      {600.001, "600.001"}, {0.1, "0.1"},      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1e-6, "0.000001"},   {1e-7, "1e-7"},    {123.456e-10, "1.23456e-8"},
      {-2.5, "-2.5"},    {0, "0"},             {12.3456789, "12.3456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v), c.want);
  }
  EXPECT_EQ(MarshalJSON(Json{{"duration_sec", 600.0}}), R"({"duration_sec":600})");
}

TEST(Context, CancelReachesChildrenWaitsAndCallbacks) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Err().ok());

  std::thread waiter([c = child] { EXPECT_FALSE(c.Sleep(1h)); });
  cancel_parent();
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  cancel_child();  // harmless afterwards
  cancel_parent();
  EXPECT_EQ(fired.load(), 1);

  // Registering on an ended context runs at once.
  auto late = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  // A child of an ended parent is born ended.
  auto [grandchild, cancel_gc] = WithCancel(child);
  EXPECT_TRUE(grandchild.Done());
  cancel_gc();
}

TEST(Context, DeadlineEndsWaitsWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));  // the first reason stays

  auto [past, cancel_past] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  cancel_past();

  // A child cannot outlive its parent's deadline.
  auto [outer, c1] = WithTimeout(Background(), 20ms);
  auto [inner, c2] = WithTimeout(outer, 1h);
  inner.Wait();
  EXPECT_TRUE(Is(inner.Err(), ErrDeadlineExceeded));
  c1();
  c2();
}

TEST(Context, FullSleepReportsTrue) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_TRUE(ctx.Sleep(5ms));
  EXPECT_TRUE(Background().Sleep(1ms));
  cancel();
  EXPECT_FALSE(ctx.Sleep(1h));
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> fired{false};
  {
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired.load());
}

TEST(Context, ConcurrentCancelRunsCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> fired{0};
    auto reg = ctx.OnDone([&] { fired++; });
    std::thread a(cancel), b(cancel);
    a.join();
    b.join();
    EXPECT_EQ(fired.load(), 1);
  }
}

TEST(WaitGroup, WaitForReportsOverrun) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(5ms));
  std::thread t([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(5s));
  t.join();
}

// A wait for tasks that a cancellation cuts short (the end of the session
// does that to the shutdown's wait for the services), and one that sees them
// end.
TEST(WaitGroup, WaitEndsWithItsContext) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(wg.Wait(ctx));
  canceller.join();
  auto [open, release] = WithCancel(Background());
  std::thread t([&] { wg.Done(); });
  EXPECT_TRUE(wg.Wait(open));
  t.join();
  release();
}

// What steers a terminal or forges a line is shown as '?'; letters of any
// script, marks and the zero-width joiner that emoji need stay.
TEST(Printable, ControlsAndOverridesBecomeMarks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text 中文 é", "plain text 中文 é"},
      {"a\nb\r\tc\x1b[31m", "a?b??c?[31m"},
      {"del\x7f", "del?"},
      {"csi \xc2\x9b" "31m, nel \xc2\x85", "csi ?31m, nel ?"},       // C1 as UTF-8
      {"raw \x9b" "31m \xff", "raw ?31m ?"},                          // bytes that are not UTF-8
      {"\xe2\x80\xae" "evil\xe2\x80\xac", "?evil?"},                  // RLO ... PDF
      {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c", "?x? ? ?"},  // LRI, PDI, RLM, ALM
      {"family \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa7", "family \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Printable(c.in), c.want);
  }
}

// A coordinator's error body quoted in a message cannot add a line that
// reads as the worker's own.
TEST(Log, QuotedTextStaysOnItsLine) {
  testing::LogCapture cap;
  log::Printf("poll job: {}", "502 bad\n2026/12/16 06:15:52 job 9 submitted\r\n");
  log::Print("ends in a newline\n");
  ASSERT_EQ(cap.Lines().size(), 2u);
  EXPECT_EQ(cap.Lines()[0], "poll job: 502 bad?2026/12/16 06:15:52 job 9 submitted?");
  EXPECT_EQ(cap.Lines()[1], "ends in a newline");
}

TEST(Log, LinesCarryLocalTimestamp) {
  testing::LogCapture cap;
  log::Printf("worker {} address {}", "w1", "0xabc");
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0], "worker w1 address 0xabc");
  std::string prefix = log::Prefix();
  ASSERT_EQ(prefix.size(), 20u);
  EXPECT_EQ(prefix[4], '/');
  EXPECT_EQ(prefix[7], '/');
  EXPECT_EQ(prefix[10], ' ');
  EXPECT_EQ(prefix[13], ':');
}

}  // namespace
}  // namespace zent

namespace zent {
namespace {

// Names outside ASCII (a Windows user profile named in Chinese, say) go
// through the worker's UTF-8 path strings to the file system and back
// unchanged, on Windows too, where a plain string would be read in the ANSI
// code page.
TEST(Files, UTF8PathsReachTheFileSystemUnchanged) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const std::string sub = PathToUTF8(dir.path()) + "/用户 Zoë/工作";
  ASSERT_FALSE(MkdirAll(PathFromUTF8(sub), fs::perms::owner_all));
  const std::string file = sub + "/設定.yaml";
  ASSERT_FALSE(WriteFileAtomically(PathFromUTF8(file), "a: 1\n"));
  auto got = ReadFileLimited(PathFromUTF8(file), 100);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "a: 1\n");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(PathFromUTF8(sub))) names.push_back(PathToUTF8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"設定.yaml"});

  auto missing = ReadFileLimited(PathFromUTF8(sub + "/無.yaml"), 100);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/工作"), std::string::npos) << missing.error().Message();
}

}  // namespace
}  // namespace zent
