// Opening the idle providers at start: which are opened, which one starts at
// once, and the lines that say what is on and off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "deploy/deploy.h"
#include "support/eventually.h"
#include "support/support.h"
#include "worker/publicgood.h"

namespace zent::worker {
namespace {

using testing::Eventually;

constexpr auto kEarn = "閒置顯卡幫醫學研究，同時賺 ZENT / Idle GPUs help medical research and earn ZENT";
constexpr auto kAddress = "0x00000000000000000000000000000000000000A1";

class StartPublicGood : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.PublicGood = {.Enabled = true, .Mode = "priority", .EveryMin = 0, .IDs = {"fah"}};
    cfg.FAH = {.Enabled = true, .TeamID = 1066107, .DataDir = (dir.path() / "fah").string()};
    cfg.Network = deploy::Builtin();
    // Nothing answers here: an installation fails at once, offline.
    cfg.Network.Mirrors = {"https://127.0.0.1:1/downloads", "https://127.0.0.1:1/downloads"};
    cfg.Network.FAHTeamPage = "https://team.example.org/create";
  }
  std::vector<std::string> Lines() { return logs.Lines(); }

  testing::TempDir dir;
  testing::LogCapture logs;
  config::Config cfg;
};

TEST_F(StartPublicGood, PublicGoodOffOpensNothing) {
  cfg.PublicGood.Enabled = false;
  auto pg = startPublicGood(Background(), cfg, kAddress);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "已關閉公益算力。閒置顯卡不會參加醫學研究。 / Public-good compute is off. An idle GPU will not "
                         "join the medical research."}));
  EXPECT_TRUE(pg.fold);
  EXPECT_EQ(pg.fold.ActiveProvider(), "");
  EXPECT_FALSE(pg.folder);
}

TEST_F(StartPublicGood, BoincThenFoldingStartsFolding) {
  cfg.PublicGood.IDs = {"boinc", "fah"};
  auto pg = startPublicGood(Background(), cfg, kAddress);
  ASSERT_TRUE(pg.folder);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "BOINC 是下一個公益算力提供者，會接入 Einstein@Home 與 GPUGRID。這一版閒置顯卡先跑 "
                         "Folding@home。 / BOINC is the next public-good provider and will attach Einstein@Home and "
                         "GPUGRID. This build runs Folding@home on an idle GPU.",
                         kEarn}));
  EXPECT_EQ(pg.fold.ActiveProvider(), "fah");
  EXPECT_NE(pg.folder->Health().first, "idle");  // started at once
  EXPECT_EQ(pg.folder->Opts().User, kAddress);
  EXPECT_EQ(pg.folder->Opts().TeamID, 1066107);
  pg.fold.Close();
}

TEST_F(StartPublicGood, NoTeamOpensNoFolding) {
  cfg.FAH.TeamID = 0;
  auto pg = startPublicGood(Background(), cfg, kAddress);
  EXPECT_FALSE(pg.folder);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "請到 https://team.example.org/create 建立 ZENT 團隊，並設定 FAH_TEAM_ID。閒置顯卡才會以該團隊參加"
                         "醫學研究。 / Create the ZENT team at https://team.example.org/create and set FAH_TEAM_ID. Idle "
                         "GPUs then fold under that team.",
                         kEarn}));
}

TEST_F(StartPublicGood, FoldingOffOrNoAddress) {
  cfg.FAH.Enabled = false;
  EXPECT_FALSE(startPublicGood(Background(), cfg, kAddress).folder);
  cfg.FAH.Enabled = true;
  EXPECT_FALSE(startPublicGood(Background(), cfg, "").folder);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "已關閉 Folding@home。閒置顯卡不會參加醫學研究。 / Folding@home is off. Idle GPUs will not "
                         "join the medical research.",
                         "fah: missing worker address, idle folding stays off"}));
}

}  // namespace
}  // namespace zent::worker
