// The reason beside the state word, judged over the worker's situations, and
// the status record `-status` reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ctime>

#include "base/files.h"
#include "status/status.h"
#include "support/support.h"

namespace zent::status {
namespace {

// Clock times in the sentences are local: the table reads them in UTC.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// 2026-12-17 10:00:00 UTC.
constexpr int64_t kNow = 1797501600;

Situation earning() {
  Situation s;
  s.now = kNow;
  s.registered = true;
  s.state = "mining";
  s.providers = {{"zent-mining", "running", "", 12'300'000}, {"fah", "paused", "", 0}};
  return s;
}

TEST_F(StatusTest, OneReasonForEachSituation) {
  struct Case {
    const char* name;
    std::function<void(Situation&)> make;
    std::string word, en, zh;
  } cases[] = {
      {"mining", [](Situation&) {}, "earning", "Mining with the idle GPU at 12.3 MH/s; ready for paid jobs",
       "閒置顯卡挖礦中（12.3 MH/s），隨時接付費任務"},
      {"folding",
       [](Situation& s) {
         s.state = "folding";
         s.providers = {{"fah", "running", "", 0}};
       },
       "earning", "Folding@home runs on the idle GPU; ready for paid jobs", "閒置顯卡執行 Folding@home，隨時接付費任務"},
      {"coordinator unreachable",
       [](Situation& s) {
         s.registered = false;
         s.nextRegisterAt = kNow + 240;
         s.registerError = "connection refused";
       },
       "registering", "The coordinator is not reachable yet (connection refused); next try at 10:04",
       "尚未連上協調伺服器（connection refused），10:04 再試"},
      {"first registration under way", [](Situation& s) { s.registered = false; }, "registering",
       "Registering with the coordinator; no paid jobs until it accepts this worker",
       "正在向協調伺服器註冊；註冊完成前不接付費任務"},
      {"owner slot",
       [](Situation& s) {
         s.state = "owner";
         s.platformSlot = false;
         s.slotEndsAt = kNow + 600;
       },
       "owner-slot", "Owner slot: no paid jobs until 10:10", "機主時段：10:10 前不接付費任務"},
      {"owner's program",
       [](Situation& s) {
         s.state = "owner";
         s.ownerUse = true;
         s.ownerProgram = "game.exe";
       },
       "owner-use", "Your program game.exe is using the GPU; idle work waits for it",
       "您的程式 game.exe 正在使用顯卡，閒置工作暫停等候"},
      {"manual pause",
       [](Situation& s) {
         s.state = "idle";
         s.pausedUntil = kNow + 3600;
       },
       "paused", "Idle work paused by you until 11:00", "閒置工作已由您暫停至 11:00"},
      {"pause that ran out counts no more",
       [](Situation& s) { s.pausedUntil = kNow - 1; }, "earning",
       "Mining with the idle GPU at 12.3 MH/s; ready for paid jobs", "閒置顯卡挖礦中（12.3 MH/s），隨時接付費任務"},
      {"hot card",
       [](Situation& s) {
         s.state = "idle";
         s.tooHot = true;
         s.temperatureC = 87.4;
       },
       "too-hot", "The card is too hot (87 °C); idle work waits until it cools down", "顯卡過熱（87 °C），閒置工作暫停至降溫"},
      {"failed miner",
       [](Situation& s) {
         s.state = "idle";
         s.providers = {{"zent-mining", "failed", "no rigel process after 90s", 0}};
       },
       "idle-failed", "Idle work failed: zent-mining: no rigel process after 90s",
       "閒置工作失敗：zent-mining：no rigel process after 90s"},
      {"failed miner, folding took over",
       [](Situation& s) {
         s.state = "folding";
         s.providers = {{"zent-mining", "failed", "stopped", 0}, {"fah", "running", "", 0}};
       },
       "earning", "Folding@home runs on the idle GPU; ready for paid jobs", "閒置顯卡執行 Folding@home，隨時接付費任務"},
      {"paid job",
       [](Situation& s) {
         s.state = "busy";
         s.executing = true;
         s.jobID = 42;
         s.jobKind = "llama_cpp";
         s.jobSince = kNow - 90;
       },
       "working", "Working on paid job 42 (llama_cpp) since 09:58", "自 09:58 起執行付費任務 42（llama_cpp）"},
      {"paid job in an owner slot, past midnight",
       [](Situation& s) {
         s.state = "busy";
         s.executing = true;
         s.platformSlot = false;
         s.jobID = 7;
         s.jobKind = "blender_render";
         s.jobSince = kNow - 11 * 3600;
       },
       "working", "Working on paid job 7 (blender_render) since 2026-12-16 23:00",
       "自 2026-12-16 23:00 起執行付費任務 7（blender_render）"},
      {"benchmark",
       [](Situation& s) {
         s.state = "busy";
         s.executing = true;
         s.jobSince = kNow;
       },
       "working", "Running the start-up benchmark since 10:00", "自 10:00 起執行啟動效能測試"},
      {"no provider pinned",
       [](Situation& s) {
         s.state = "idle";
         s.providers.clear();
         s.closed = {{"this deployment pins no miner package", "這個部署沒有釘選挖礦套件", true},
                     {"Folding@home is off", "Folding@home 已關閉", false}};
       },
       "unpinned", "No idle work: this deployment pins no miner package; Folding@home is off",
       "沒有閒置工作：這個部署沒有釘選挖礦套件；Folding@home 已關閉"},
      {"none enabled",
       [](Situation& s) {
         s.state = "idle";
         s.providers.clear();
       },
       "no-idle-work", "No idle work: no idle provider is enabled", "沒有閒置工作：沒有啟用閒置方案"},
      {"providers resting",
       [](Situation& s) {
         s.state = "idle";
         s.providers = {{"zent-mining", "paused", "", 0}};
       },
       "ready", "Ready for paid jobs; idle work is not running", "隨時接付費任務；閒置工作未執行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Situation s = earning();
    c.make(s);
    Reason r = Explain(s);
    EXPECT_EQ(r.word, c.word);
    EXPECT_EQ(r.en, c.en);
    EXPECT_EQ(r.zh, c.zh);
    EXPECT_EQ(r.Sentence(), c.en + " / " + c.zh);
    EXPECT_NE(std::ranges::find(kReasonWords, r.word), std::end(kReasonWords));
  }
}

Snapshot sample() {
  Snapshot s;
  s.state = "mining";
  s.reason = Explain(earning());
  s.coordinator = "https://coord.example";
  s.lastHeartbeatAt = kNow - 10;
  s.address = "0x1111111111111111111111111111111111111111";
  s.gpuModel = "RTX 4090";
  s.vramMB = 24564;
  s.jobsDone = 3;
  s.jobsFailed = 1;
  s.idleProvider = "zent-mining";
  s.hashrateHps = 12'300'000;
  s.miningState = "running";
  s.startedAt = kNow - 3725;
  s.updatedAt = kNow;
  s.pid = 4711;
  s.version = "1.2.5";
  return s;
}

TEST_F(StatusTest, RecordReadsBackAndPrintsInAFewLines) {
  Snapshot s = sample();
  auto back = FromJSON(ToJSON(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToJSON(*back), ToJSON(s));
  EXPECT_FALSE(back->temperatureC);
  s.temperatureC = 71.5;
  back = FromJSON(ToJSON(s));
  ASSERT_TRUE(back && back->temperatureC);
  EXPECT_EQ(*back->temperatureC, 71.5);

  EXPECT_EQ(Plain(s, kNow + 5),
            "state       mining\n"
            "reason      earning — Mining with the idle GPU at 12.3 MH/s; ready for paid jobs / "
            "閒置顯卡挖礦中（12.3 MH/s），隨時接付費任務\n"
            "coordinator https://coord.example (last heartbeat 09:59 accepted)\n"
            "address     0x1111111111111111111111111111111111111111\n"
            "card        RTX 4090 24564 MB, 72 °C\n"
            "jobs        3 done, 1 failed since start\n"
            "idle work   zent-mining running, 12300000 H/s\n"
            "uptime      1h2m10s\n"
            "version     1.2.5\n");
  EXPECT_NE(JSONAt(s, kNow + 5).find("\"uptimeSec\":3730"), std::string::npos);
}

// status.json sits in a folder the owner's other programs can write: what
// `-status` prints from it is data, never terminal control, and a record
// of the wrong shape is refused whole.
TEST_F(StatusTest, HostileRecordsAreRefusedOrDefused) {
  Snapshot s = sample();
  s.lastHeartbeatError = "bad\x1b]0;owned\x07 reply\nline";
  std::string out = Plain(s, kNow);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("failed: bad?]0;owned? reply?line"), std::string::npos);
  // C1 controls (a lone CSI) and a right-to-left override reorder or steer
  // what the owner reads just as well.
  s.gpuModel = "RTX \xe2\x80\xae" "0909 \xc2\x9b" "2J";
  out = Plain(s, kNow);
  EXPECT_NE(out.find("RTX ?0909 ?2J"), std::string::npos) << out;

  for (const char* text : {"", "[]", "{", "null", R"({"jobsDone":"3"})", R"({"state":7})", R"({"jobsDone":1.5})",
                           R"({"temperatureC":"hot"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FromJSON(text));
  }
  auto partial = FromJSON(R"({"state":"idle","unknown":[1,2]})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->state, "idle");
}

TEST_F(StatusTest, SaveReplacesTheRecordAndLoadBoundsIt) {
  testing::TempDir dir;
  Snapshot s = sample();
  ASSERT_FALSE(Save(dir.path(), s));
  s.state = "busy";
  ASSERT_FALSE(Save(dir.path(), s));
  auto back = Load(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, "busy");
  EXPECT_EQ(std::filesystem::status(dir.path() / kFileName).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  testing::WriteFile(dir.path() / kFileName, std::string(kFileLimit + 1, ' '));
  EXPECT_FALSE(Load(dir.path()));
  std::filesystem::remove(dir.path() / kFileName);
  EXPECT_FALSE(Load(dir.path()));
}

}  // namespace
}  // namespace zent::status
