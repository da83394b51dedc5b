// Opening the idle providers at start: which are opened, which one starts at
// once, in which order the switcher holds them, and the lines that say what
// is on and off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "deploy/deploy.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/support.h"
#include "support/tlsserver.h"
#include "worker/publicgood.h"

namespace zent::worker {
namespace {

using testing::Eventually;

constexpr auto kEarn = "閒置顯卡幫醫學研究，同時賺 ZENT / Idle GPUs help medical research and earn ZENT";
constexpr auto kMiningOff = "已關閉 ZENT 挖礦。閒置顯卡不會增加網路算力。 / ZENT mining is off. An idle GPU will not add hashrate.";
constexpr auto kLocalStratum = "zent miner: local stratum (own node) as configured / 依設定使用本機節點與 stratum";
constexpr auto kAddress = "0x00000000000000000000000000000000000000A1";

class StartPublicGood : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.Ok());
    ASSERT_TRUE(held.Ok());
    cfg.PublicGood = {.Enabled = true, .Mode = "priority", .EveryMin = 0, .IDs = {"fah"}};
    cfg.FAH = {.Enabled = true, .TeamID = 1066107, .DataDir = (dir.path() / "fah").string()};
    cfg.Mining = {.Enabled = true, .DataDir = (dir.path() / "miner").string(), .Pool = ""};
    cfg.Network = deploy::Builtin();
    // Every download waits at the mirrors until the test ends, so a provider
    // that was told to start stays "starting" and one that was not stays
    // "idle".
    cfg.Network.Mirrors = {held.url() + "/downloads", held.url("mirror2.localhost") + "/downloads"};
    cfg.Network.DownloadHosts = {"localhost", "mirror2.localhost"};
    cfg.Network.CAFile = ca.CertFile().string();
    for (deploy::PinPair* pins : {&cfg.Network.Pins.FAHClient, &cfg.Network.Pins.MinerPackage, &cfg.Network.Pins.Rigel}) {
      pins->Linux.SHA256 = pins->Windows.SHA256 = std::string(64, 'a');
      if (pins->Linux.URL.empty()) pins->Linux.URL = held.url() + "/official/linux.tar.gz";
      if (pins->Windows.URL.empty()) pins->Windows.URL = held.url() + "/official/windows.zip";
    }
    cfg.Network.FAHTeamPage = "https://team.example.org/create";
  }
  void TearDown() override {
    cancel();
    pg.fold.Close();
  }
  void Start(const std::string& user = kAddress) { pg = startPublicGood(ctx, cfg, user); }
  std::vector<std::string> Lines() { return logs.Lines(); }

  testing::TempDir dir;
  testing::TestCA ca{dir.path() / "ca"};
  testing::TlsServer held{ca, [](testing::TlsConn& c) {
                            if (!c.ReadRequest().empty()) c.WaitClosed();
                          }};
  testing::LogCapture logs;
  config::Config cfg;
  Context ctx;
  CancelFunc cancel;
  PublicGood pg;

 public:
  StartPublicGood() { std::tie(ctx, cancel) = WithCancel(Background()); }
};

TEST_F(StartPublicGood, PublicGoodOffOpensNothing) {
  cfg.PublicGood.Enabled = false;
  cfg.PublicGood.IDs = {"zent-mining", "fah"};
  Start();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "已關閉公益算力。閒置顯卡不會參加醫學研究。 / Public-good compute is off. An idle GPU will not "
                         "join the medical research."}));
  EXPECT_TRUE(pg.fold);
  EXPECT_EQ(pg.fold.ActiveProvider(), "");
  EXPECT_FALSE(pg.folder);
  EXPECT_FALSE(pg.miner);
}

// Only the first provider that opens starts; the switcher holds them in the
// configured order.
TEST_F(StartPublicGood, MinerFirstStartsMiningAndKeepsFoldingIdle) {
  cfg.PublicGood.IDs = {"zent-mining", "fah"};
  Start();
  ASSERT_TRUE(pg.miner);
  ASSERT_TRUE(pg.folder);
  EXPECT_EQ(Lines(), (std::vector<std::string>{kLocalStratum, kEarn}));
  EXPECT_EQ(pg.fold.ActiveProvider(), "zent-mining");
  EXPECT_EQ(pg.miner->Health().State, "starting");
  EXPECT_EQ(pg.folder->Health().first, "idle");
  EXPECT_EQ(pg.folder->Opts().User, kAddress);
  EXPECT_EQ(pg.folder->Opts().TeamID, 1066107);
  EXPECT_EQ(pg.folder->Opts().DataDir, cfg.FAH.DataDir);
}

TEST_F(StartPublicGood, FirstOpenedProviderStarts) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    bool miningOn;
    int64_t team;
    std::string pool;
    std::vector<std::string> lines;
    std::string active;
  };
  const std::string boinc =
      "BOINC 是下一個公益算力提供者，會接入 Einstein@Home 與 GPUGRID。這一版閒置顯卡先跑 Folding@home。 / BOINC is "
      "the next public-good provider and will attach Einstein@Home and GPUGRID. This build runs Folding@home on an "
      "idle GPU.";
  const std::string noTeam =
      "請到 https://team.example.org/create 建立 ZENT 團隊，並設定 FAH_TEAM_ID。閒置顯卡才會以該團隊參加醫學研究。 / "
      "Create the ZENT team at https://team.example.org/create and set FAH_TEAM_ID. Idle GPUs then fold under that "
      "team.";
  for (const Case& c : std::vector<Case>{
           {"mining off", {"zent-mining", "fah"}, false, 7, "", {kMiningOff, kEarn}, "fah"},
           {"boinc first", {"boinc", "fah"}, false, 7, "", {boinc, kEarn}, "fah"},
           {"no team", {"fah", "zent-mining"}, true, 0, "pool.example:3333",
            {noTeam, kEarn,
             "zent miner: pool pool.example:3333 (no local node) / 直連礦池 pool.example:3333（不在本機跑節點）"},
            "zent-mining"},
       }) {
    SCOPED_TRACE(c.name);
    size_t from = Lines().size();
    cfg.PublicGood.IDs = c.ids;
    cfg.Mining.Enabled = c.miningOn;
    cfg.Mining.Pool = c.pool;
    cfg.FAH.TeamID = c.team;
    Start();
    auto lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + from, lines.end()), c.lines);
    EXPECT_EQ(pg.fold.ActiveProvider(), c.active);
    if (c.active == "fah") {
      ASSERT_TRUE(pg.folder);
      EXPECT_EQ(pg.folder->Health().first, "starting");
      EXPECT_EQ(pg.miner != nullptr, c.miningOn);
    } else {
      ASSERT_TRUE(pg.miner);
      EXPECT_EQ(pg.miner->Health().State, "starting");
      EXPECT_FALSE(pg.folder);
    }
    pg.fold.Close();
    pg = {};
  }
}

TEST_F(StartPublicGood, FoldingOffOrNoAddress) {
  cfg.FAH.Enabled = false;
  Start();
  EXPECT_FALSE(pg.folder);
  cfg.FAH.Enabled = true;
  cfg.PublicGood.IDs = {"fah", "zent-mining"};
  Start("");
  EXPECT_FALSE(pg.folder);
  EXPECT_FALSE(pg.miner);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "已關閉 Folding@home。閒置顯卡不會參加醫學研究。 / Folding@home is off. Idle GPUs will not "
                         "join the medical research.",
                         "fah: missing worker address, idle folding stays off",
                         "zent miner: missing worker address, idle mining stays off"}));
}

// The owner's own program on the GPU: the session holds idle work and the
// cell the heartbeats read says so, until the card has been quiet.
TEST_F(StartPublicGood, OwnerUseHoldsTheIdleProvidersAndMarksTheCells) {
  cfg.PublicGood.IDs = {"zent-mining", "fah"};
  Start();
  auto cells = std::make_shared<Cells>();
  storeProviders(*cells, pg);

  const std::string header = "# gpu pid type sm mem enc dec fb command\n";
  const std::string game = header + "    0   4242   G   60   5   -   -   3000   game\n";
  const std::vector<std::string> script = {game, game, header, header};
  struct Seen {
    bool cell, held;
  };
  std::vector<Seen> seen;  // before each sample
  size_t next = 0;
  Clock::time_point now{};
  auto [watchCtx, stopWatch] = WithCancel(ctx);
  ownerwatch::Options opts;
  opts.program = "nvidia-smi";
  opts.every = std::chrono::seconds(0);
  opts.own = [] { return std::set<int64_t>{}; };
  opts.fullscreen = [] { return false; };
  opts.now = [&] { return now; };
  opts.run = [&](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    seen.push_back({cells->ownerUse.load(), pg.fold.Inspect().ownerUse});
    now += std::chrono::seconds(31);  // the quiet period below is 60 s
    if (next == script.size()) {
      stopWatch();
      return Fail(Error::New("done"));
    }
    return script[next++];
  };
  cfg.PublicGood.YieldQuietSeconds = 60;
  Tasks tasks(std::make_shared<WaitGroup>());
  watchOwnerUse(watchCtx, cfg, cells, tasks, opts);
  ASSERT_TRUE(tasks.WaitUntil(Clock::now() + std::chrono::seconds(20)));
  ASSERT_EQ(seen.size(), 5u);
  // Owner use begins with the second sample of the game and ends on the
  // second quiet one, 62 s after the last sample of the game.
  const bool want[] = {false, false, true, true, false};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].cell, want[i]);
    EXPECT_EQ(seen[i].held, want[i]);
  }
  EXPECT_TRUE(logs.Contains("Your own program is using the GPU (game)"));

  // Turned off: nothing is watched.
  cfg.PublicGood.YieldToApps = false;
  opts.run = [](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    ADD_FAILURE() << "nothing may be sampled";
    return std::string();
  };
  watchOwnerUse(ctx, cfg, cells, tasks, opts);
  EXPECT_TRUE(tasks.WaitUntil(Clock::now()));
}

}  // namespace
}  // namespace zent::worker
