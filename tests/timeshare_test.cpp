#include "timeshare/timeshare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "procjob/procjob.h"
#include "support/eventually.h"
#include "support/standins.h"
#include "support/stepticks.h"
#include "support/support.h"

namespace zent::timeshare {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::ProcessAlive;
using testing::ReadFile;
using testing::TempDir;

using Stepper = testing::StepTicks;

std::vector<Json> Records(const fs::path& log) {
  std::vector<Json> out;
  for (const auto& line : Split(ReadFile(log), "\n")) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class TimeShareTest : public ::testing::Test {
 protected:
  std::unique_ptr<TimeShare> Make(std::string ownerCmd = "", std::string logPath = "") {
    if (logPath.empty()) logPath = log_.string();
    auto share = std::make_unique<TimeShare>(10min, logPath, std::move(ownerCmd), stepper_.Func());
    return share;
  }
  void StartIt(TimeShare& share) {
    share.Start(ctx_);
    stepper_.Ready();
  }

  TempDir tmp;
  fs::path log_ = tmp / "logs" / "deep" / "timeshare.log";
  Stepper stepper_;
  std::pair<Context, CancelFunc> cc_ = WithCancel(Background());
  Context& ctx_ = cc_.first;
  testing::LogCapture logs_;
};

TEST_F(TimeShareTest, SlotsAlternateWithRecordsAndLogLines) {
  auto share = Make();
  EXPECT_EQ(share->Mode(), "platform");  // before Start
  EXPECT_EQ(share->slot(), 10min);
  std::atomic<int> changes{0};
  share->OnSlotChange([&] { ++changes; });
  int64_t before = UnixNow();
  share->Start(ctx_);
  // The first slot is entered before Start returns.
  auto first = Records(log_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(MarshalJSON(first[0]),
            MarshalJSON(Json{{"duration_sec", 0}, {"event", "slot_start"}, {"job_id", 0}, {"mode", "platform"},
                             {"ts", first[0]["ts"]}}));
  EXPECT_GE(first[0]["ts"].get<int64_t>(), before);
  EXPECT_LE(first[0]["ts"].get<int64_t>(), UnixNow());
  EXPECT_TRUE(logs_.Contains("timeshare slot platform (previous 0s) / 時段切換：平台（上一段 0 秒）"));
  stepper_.Ready();

  stepper_.Step();
  EXPECT_EQ(share->Mode(), "owner");
  EXPECT_FALSE(share->InPlatformSlot());
  stepper_.Step();
  EXPECT_EQ(share->Mode(), "platform");
  EXPECT_TRUE(share->InPlatformSlot());
  // Whoever shows the slot heard each change (the first slot is none).
  EXPECT_EQ(changes.load(), 2);

  auto records = Records(log_);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["mode"], "owner");
  EXPECT_EQ(records[2]["mode"], "platform");
  for (const auto& r : records) EXPECT_EQ(r["event"], "slot_start");
  EXPECT_GT(records[1]["duration_sec"].get<double>(), 0);
  EXPECT_TRUE(logs_.Contains("timeshare slot owner (previous 0s) / 時段切換：機主（上一段 0 秒）"));

  // Members in byte order, compact, one record per line.
  std::string text = ReadFile(log_);
  EXPECT_TRUE(text.starts_with("{\"duration_sec\":0,\"event\":\"slot_start\",\"job_id\":0,\"mode\":\"platform\",\"ts\":"));
  EXPECT_TRUE(text.ends_with("}\n"));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(unsigned(fs::status(log_).permissions() & fs::perms::mask), 0640u & ~mask);
  EXPECT_EQ(unsigned(fs::status(log_.parent_path()).permissions() & fs::perms::mask), 0750u & ~mask);
}

TEST_F(TimeShareTest, JobRecordsCarryTheCurrentModeAndExactDurations) {
  auto share = Make();
  StartIt(*share);
  share->LogJob("job_start", 7, 0);
  stepper_.Step();  // the job outlives its platform slot
  share->LogJob("job_finish", 7, 600.001);
  share->LogJob("job_error", 8, 600);
  share->LogJob("job_finish", 9, 0.25);

  auto lines = Split(ReadFile(log_), "\n");
  ASSERT_EQ(lines.size(), 7u);
  auto rest = [](const std::string& line) { return line.substr(0, line.find(",\"ts\":")); };
  EXPECT_EQ(rest(lines[1]), R"({"duration_sec":0,"event":"job_start","job_id":7,"mode":"platform")");
  EXPECT_EQ(rest(lines[3]), R"({"duration_sec":600.001,"event":"job_finish","job_id":7,"mode":"owner")");
  EXPECT_EQ(rest(lines[4]), R"({"duration_sec":600,"event":"job_error","job_id":8,"mode":"owner")");
  EXPECT_EQ(rest(lines[5]), R"({"duration_sec":0.25,"event":"job_finish","job_id":9,"mode":"owner")");
  EXPECT_EQ(lines[6], "");
}

TEST_F(TimeShareTest, LogIsBestEffort) {
  testing::WriteFile(tmp / "file", "x");
  for (std::string path : {std::string(""), (tmp / "file" / "sub" / "timeshare.log").string()}) {
    SCOPED_TRACE(path);
    Stepper stepper;
    TimeShare share(10min, path, "", stepper.Func());
    share.Start(ctx_);
    stepper.Ready();
    share.LogJob("job_start", 1, 0);
    stepper.Step();
    EXPECT_EQ(share.Mode(), "owner");
    stepper.Step();
    EXPECT_EQ(share.Mode(), "platform");
  }
  EXPECT_EQ(ReadFile(tmp / "file"), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(TimeShareTest, ZeroSlotIsTenMinutes) {
  EXPECT_EQ(TimeShare(0s, "", "").slot(), 10min);
  EXPECT_EQ(TimeShare(-5s, "", "").slot(), 10min);
  EXPECT_EQ(New(90s, "", "")->slot(), 90s);
}

// The owner's command runs through sh -c in owner slots only.
TEST_F(TimeShareTest, OwnerCommandRunsForTheOwnerSlotAndIsKilledWithItsPrograms) {
  fs::path pids = tmp / "pids";
  // The interpreter records itself and a program it starts, then waits.
  auto share = Make("echo $$ >> '" + pids.string() + "'; sleep 300 & echo $! >> '" + pids.string() + "'; wait");
  StartIt(*share);
  EXPECT_FALSE(fs::exists(pids));  // nothing in the platform slot

  stepper_.Step();
  ASSERT_TRUE(Eventually([&] { return Split(ReadFile(pids), "\n").size() == 3; }));
  auto first = Split(ReadFile(pids), "\n");
  int shell = std::stoi(first[0]), program = std::stoi(first[1]);
  EXPECT_TRUE(ProcessAlive(shell));
  EXPECT_TRUE(ProcessAlive(program));

  stepper_.Step();  // platform: both end
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(shell) && !ProcessAlive(program); }));

  stepper_.Step();  // the next owner slot starts it again
  ASSERT_TRUE(Eventually([&] { return Split(ReadFile(pids), "\n").size() == 5; }));
  auto second = Split(ReadFile(pids), "\n");
  int shell2 = std::stoi(second[2]), program2 = std::stoi(second[3]);

  // The worker stopping ends it too, without a record.
  size_t records = Records(log_).size();
  cc_.second();
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(shell2) && !ProcessAlive(program2); }));
  share.reset();
  EXPECT_EQ(Records(log_).size(), records);
  for (const auto& r : Records(log_)) EXPECT_EQ(r["event"], "slot_start");
}

TEST_F(TimeShareTest, OwnerCommandThatEndsIsStartedAgainOnlyInTheNextOwnerSlot) {
  fs::path runs = tmp / "runs";
  auto share = Make("echo run >> '" + runs.string() + "'");
  StartIt(*share);
  stepper_.Step();
  ASSERT_TRUE(Eventually([&] { return ReadFile(runs) == "run\n"; }));
  stepper_.Step();
  EXPECT_EQ(ReadFile(runs), "run\n");
  stepper_.Step();
  ASSERT_TRUE(Eventually([&] { return ReadFile(runs) == "run\nrun\n"; }));
  // A command this short may end before the job can take it; the job then
  // says so ("owner command job object: No such process") and that is all.
  for (const auto& line : logs_.Lines()) {
    if (line.starts_with("owner command")) EXPECT_NE(line.find("No such process"), std::string::npos) << line;
  }
}

TEST_F(TimeShareTest, BlankOwnerCommandIsNone) {
  auto share = Make("   \t ");
  StartIt(*share);
  stepper_.Step();
  EXPECT_EQ(share->Mode(), "owner");
  auto records = Records(log_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["event"], "slot_start");
}

TEST_F(TimeShareTest, OwnerCommandThatCannotStartLeavesARecord) {
  // The slot change and the worker's stop cross: the command is not started.
  fs::path ran = tmp / "ran";
  auto [ctx, cancel] = WithCancel(Background());
  int ticks = 0;
  TimeShare share(10min, log_.string(), "echo >> '" + ran.string() + "'", [&](const Context& c) {
    if (ticks++ > 0) return false;
    cancel();
    return true;
  });
  share.Start(ctx);
  ASSERT_TRUE(Eventually([&] { return Records(log_).size() == 3; }));
  auto records = Records(log_);
  EXPECT_EQ(records[1]["event"], "slot_start");
  EXPECT_EQ(records[1]["mode"], "owner");
  EXPECT_EQ(MarshalJSON(records[2]), MarshalJSON(Json{{"duration_sec", 0}, {"event", "owner_start_error"},
                                                      {"job_id", 0}, {"mode", "owner"}, {"ts", records[2]["ts"]}}));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(TimeShareTest, RealTickerSwitchesEverySlot) {
  TimeShare share(30ms, log_.string(), "");
  share.Start(ctx_);
  ASSERT_TRUE(Eventually([&] { return Records(log_).size() >= 4; }));
  auto records = Records(log_);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i]["mode"], i % 2 == 0 ? "platform" : "owner");
  EXPECT_GE(records[1]["duration_sec"].get<double>(), 0.03);
}

// A slot too long for the clock (999999999999 minutes) is one long platform
// slot, not a loop switching slots as fast as it can.
TEST_F(TimeShareTest, HugeSlotsNeverComeRound) {
  for (int64_t minutes : {int64_t{999999999999}, int64_t{153722867280912}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(minutes);
    fs::remove(log_);
    auto [ctx, cancel] = WithCancel(Background());
    {
      TimeShare share(MulSat(minutes, 1min), log_.string(), "");
      share.Start(ctx);
      (void)ctx.Sleep(200ms);
      EXPECT_EQ(Records(log_).size(), 1u);
      EXPECT_EQ(share.Mode(), "platform");
      cancel();
    }
  }
}

TEST_F(TimeShareTest, WaitPlatformSlotReturnsWhenThePlatformSlotBeginsOrTheContextEnds) {
  auto share = Make();
  StartIt(*share);
  EXPECT_TRUE(share->WaitPlatformSlot(ctx_));  // already in one

  stepper_.Step();  // owner
  std::atomic<int> result = -1;
  std::thread waiter([&] { result = share->WaitPlatformSlot(ctx_) ? 1 : 0; });
  stepper_.Step();  // platform again
  ASSERT_TRUE(Eventually([&] { return result == 1; }));
  waiter.join();

  stepper_.Step();  // owner
  result = -1;
  std::thread cancelled([&] { result = share->WaitPlatformSlot(ctx_) ? 1 : 0; });
  cc_.second();
  ASSERT_TRUE(Eventually([&] { return result == 0; }));
  cancelled.join();
}

}  // namespace
}  // namespace zent::timeshare
