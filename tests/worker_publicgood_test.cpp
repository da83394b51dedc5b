// Opening the idle providers at start: which are opened, which one starts at
// once, in which order the switcher holds them, and the lines that say what
// is on and off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "client/client.h"
#include "config/config.h"
#include "deploy/deploy.h"
#include "fah/install.h"
#include "signer/signer.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/idlework.h"
#include "support/standins.h"
#include "support/support.h"
#include "support/tlsserver.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"
#include "worker/publicgood.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadFile;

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
  // Starts with the providers `ids`, mining on or off and Folding@home's
  // `team`; the lines that start logged.
  std::vector<std::string> StartWith(const std::vector<std::string>& ids, bool miningOn, int64_t team) {
    size_t from = Lines().size();
    cfg.PublicGood.IDs = ids;
    cfg.Mining.Enabled = miningOn;
    cfg.FAH.TeamID = team;
    Start();
    auto lines = Lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
  }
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
    cfg.Mining.Pool = c.pool;
    EXPECT_EQ(StartWith(c.ids, c.miningOn, c.team), c.lines);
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

// A provider that cannot run here is not opened, and with none opened the
// log says once, plainly, that idle work is off and why.
TEST_F(StartPublicGood, IdleWorkOffSaysWhy) {
  const std::string noMinerPin =
      "zent miner: this deployment pins no miner package for linux, idle mining stays off / "
      "這個部署沒有為 linux 釘選挖礦套件，閒置挖礦維持關閉";
  const std::string noClientPin =
      "fah: this deployment pins no Folding@home client for linux, idle folding stays off / "
      "這個部署沒有為 linux 釘選 Folding@home 用戶端，閒置醫學研究維持關閉";
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    bool builtinPins, miningOn;
    int64_t team;
    std::string firstLine, offLine;
  };
  for (const Case& c : std::vector<Case>{
           {"built-in deployment", {"zent-mining", "fah"}, true, true, 7, noMinerPin,
            "idle work is off: this deployment pins no miner package; this deployment pins no Folding@home client / "
            "閒置工作已關閉：這個部署沒有釘選挖礦套件；這個部署沒有釘選 Folding@home 用戶端"},
           {"mining off, no team", {"zent-mining", "fah"}, false, false, 0, kMiningOff,
            "idle work is off: ZENT mining is switched off; Folding@home has no team / "
            "閒置工作已關閉：ZENT 挖礦已關閉；Folding@home 沒有團隊"},
           {"mining off, no client pin", {"fah", "zent-mining"}, true, false, 7, noClientPin,
            "idle work is off: this deployment pins no Folding@home client; ZENT mining is switched off / "
            "閒置工作已關閉：這個部署沒有釘選 Folding@home 用戶端；ZENT 挖礦已關閉"},
       }) {
    SCOPED_TRACE(c.name);
    if (c.builtinPins) cfg.Network.Pins = deploy::Builtin().Pins;
    auto lines = StartWith(c.ids, c.miningOn, c.team);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), c.firstLine);
    EXPECT_EQ(lines.back(), c.offLine);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.offLine), 1);
    EXPECT_FALSE(pg.miner);
    EXPECT_FALSE(pg.folder);
    EXPECT_EQ(pg.fold.ActiveProvider(), "");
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
                         "idle work is off: Folding@home is switched off / 閒置工作已關閉：Folding@home 已關閉",
                         "fah: missing worker address, idle folding stays off",
                         "zent miner: missing worker address, idle mining stays off",
                         "idle work is off: Folding@home has no worker address; ZENT mining has no worker address / "
                         "閒置工作已關閉：Folding@home 沒有工作者地址；ZENT 挖礦沒有工作者地址"}));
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
  opts.useNVML = false;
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

  // Owner use off but a temperature cap: the watch reads the temperature
  // alone, and the heat holds idle work like owner use.
  cfg.PublicGood.MaxTempC = 80;
  auto [capCtx, stopCap] = WithCancel(ctx);
  std::vector<std::vector<std::string>> asked;
  opts.run = [&](const Context&, const std::string&, const std::vector<std::string>& args) -> Result<std::string> {
    asked.push_back(args);
    if (cells->ownerUse.load()) stopCap();
    return std::string("8192, 85\n");
  };
  watchOwnerUse(capCtx, cfg, cells, tasks, opts);
  ASSERT_TRUE(tasks.WaitUntil(Clock::now() + std::chrono::seconds(20)));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0][0], "--query-gpu=memory.total,temperature.gpu");
  EXPECT_TRUE(pg.fold.Inspect().ownerUse);
  EXPECT_TRUE(cells->gpuReadings->TooHot());
  EXPECT_EQ(cells->gpuReadings->TemperatureC(), 85);
}

// What run stores in its cells reaches the real providers: the sample reads
// their health, the tray's Retry, Pause 1 hour and Resume and the shutdown's
// miner stop act on them.
TEST_F(StartPublicGood, TheCellsReachTheProviders) {
  cfg.PublicGood.IDs = {"zent-mining", "fah"};
  Start();
  auto cells = std::make_shared<Cells>();
  storeProviders(*cells, pg);
  std::array<uint8_t, 32> key{};
  key[31] = 7;
  auto sig = signer::FromPrivateKey(key);
  ASSERT_TRUE(sig);
  auto api = client::New("http://127.0.0.1:9", *sig, "w");
  TrayCallbacks tray = trayCallbacks(TrayDeps{.cells = cells,
                                              .api = api.get(),
                                              .logPath = "",
                                              .syncAutostart = [](bool on) { return on; },
                                              .background = [] { return true; },
                                              .requestExit = [](const std::string&) {}});

  EXPECT_FALSE(sample(*cells, *api, [] { return true; }));
  client::Status st = api->snapshot();
  EXPECT_EQ(std::tie(st.Mining, st.HashrateHps, st.MiningState, st.MiningError, st.FAHState, st.FAHError),
            std::make_tuple(false, int64_t{0}, std::string("starting"), std::string(), std::string("idle"), std::string()));
  EXPECT_EQ(st.State, "mining");
  EXPECT_EQ(*cells->beatState.load(), "mining");

  // The manual pause reaches both providers; Resume brings the active one back.
  tray.OnPauseHour();
  EXPECT_EQ(pg.miner->Health().State, "paused");
  EXPECT_EQ(pg.folder->Health().first, "paused");
  tray.OnResume();
  EXPECT_TRUE(Eventually([&] { return pg.miner->Health().State == "starting"; })) << pg.miner->Health().State;

  // Retry reaches both, the miner first.
  size_t from = Lines().size();
  tray.OnRetry();
  auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + from, lines.end()),
            (std::vector<std::string>{"zent miner retry / 重新嘗試挖礦", "fah retry / 重新嘗試 Folding@home"}));
  // Retry starts nothing: Folding@home, second in line, stays paused beside
  // the miner, as the session left it.
  EXPECT_EQ(pg.folder->Health().first, "paused");

  // The shutdown's miner stop.
  auto [stopCtx, stopCancel] = WithTimeout(Background(), 10s);
  cells->mine.load()->Shutdown(stopCtx);
  stopCancel();
  EXPECT_TRUE(logs.Contains("stopping miner for shutdown / 關閉時停止挖礦"));
  EXPECT_EQ(pg.miner->Health().State, "paused");
}

// The worker executable with its idle providers installed from the tests'
// HTTPS mirror: the substitute Folding@home client packed as the pinned
// release, and the substitute miner package with the tests' Rigel. Paid
// jobs come from the reference coordinator and wait at the llama stand-in's
// gate for as long as the test wants.
class WorkerIdleWork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mirror.Started()) << mirror.Error();
    server = std::make_unique<coordinator::Server>(coord);
    auto p = server->Start("127.0.0.1", 0);
    ASSERT_TRUE(p) << p.error().Message();
    port = *p;
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  // `providers` as public_good.providers says them; without "zent-mining"
  // mining is off.
  std::string Config(const std::string& providers, int slotMinutes = 10) const {
    return fmt::format(
        "gpu_model: Test GPU\nvram_mb: 8192\ndriver: 555.1\nautostart: false\n"
        "heartbeat_interval_sec: 1\npoll_interval_sec: 1\n"
        // No model configured: no benchmark holds the GPU; the jobs name
        // their model.
        "llama_cli_path: {}\nwork_dir: {}\njobs:\n  input_dirs: [{}]\n"
        "timeshare:\n  slot_minutes: {}\n  log_path: {}\n"
        "mining:\n  enabled: {}\n  data_dir: {}\n  pool: pool.example.org:3333\n"
        "fah:\n  enabled: true\n  team_id: 7\n  data_dir: {}\n"
        "public_good:\n  providers: [{}]\n{}",
        llama.program().string(), (box.root() / "work").string(), llama.model().parent_path().string(), slotMinutes,
        shareLog().string(),
        providers.find("zent-mining") != std::string::npos, (box.root() / "miner").string(), fahDir().string(),
        providers, mirror.NetworkSection());
  }
  // Starts the worker and waits for its registration; gives its address.
  std::string StartWorker(const std::string& providers, int slotMinutes = 10) {
    testing::WriteFile(box.cwd() / "config.yaml", Config(providers, slotMinutes));
    worker = box.Start({"-server", fmt::format("http://127.0.0.1:{}", port)});
    if (!worker->WaitFor("worker registered with coordinator", 20s)) return "";
    auto at = worker->Output().find(" address 0x");
    return at == std::string::npos ? "" : worker->Output().substr(at + 9, 42);
  }
  // Queues a job that waits at the llama stand-in's gate; gives the gate
  // once the job runs (-1 when it never came). `handedOut` is when the
  // coordinator gave it to the worker.
  int PaidJobRuns(int64_t id) {
    coord.Enqueue({{"id", id},
                   {"task_type", "llama_cpp"},
                   {"payload", {{"prompt", "wait for the test"}, {"n_predict", 8}, {"model_path", llama.model().string()}}}});
    if (!Eventually([&] { return coord.State()["queued"] == 0; }, 20s)) return -1;
    handedOut = Clock::now();
    return llama.WaitAtGate();
  }
  static long long Ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  // Waits for a live Rigel other than `old`; its pid, or 0. The pid file may
  // be read half written: only a live pid counts.
  int NewRigel(int old, std::chrono::milliseconds limit) {
    int rigel = 0;
    bool seen = Eventually(
        [&] {
          rigel = Pid(packageLogs() / "rigel.pid");
          return rigel != old && rigel > 0 && testing::ProcessAlive(rigel);
        },
        limit);
    return seen ? rigel : 0;
  }
  // The worker's output so far (read for a second more: for failure messages).
  std::string Log() {
    worker->WaitFor("\x01", 1s);
    return worker->Output();
  }
  fs::path fahDir() const { return box.root() / "fah"; }
  fs::path shareLog() const { return box.root() / "timeshare.log"; }
  fs::path packageLogs() const { return box.root() / "miner" / "zent-miner" / "logs"; }
  int Pid(const fs::path& file) const {
    std::string text = ReadFile(file);
    return text.empty() ? 0 : std::stoi(text);
  }
  // What the client in `dir` (the fixture's own by default) was told.
  std::string Recorded() const { return Recorded(fahDir()); }
  std::string Recorded(const fs::path& dir) const { return ReadFile(dir / "commands.log"); }
  size_t Count(const std::string& command) const { return Count(command, fahDir()); }
  size_t Count(const std::string& command, const fs::path& dir) const {
    std::string log = Recorded(dir);
    size_t n = 0;
    for (size_t at = 0; (at = log.find(command, at)) != std::string::npos; at += command.size()) ++n;
    return n;
  }
  Json Beat(const std::string& address) const {
    return coord.State()["heartbeats"].value(address, Json::object());
  }
  bool BeatSays(const std::string& address, const std::map<std::string, std::string>& want) const {
    return Eventually([&] {
      Json beat = Beat(address);
      for (const auto& [k, v] : want) {
        if (beat.value(k, "") != v) return false;
      }
      return true;
    });
  }
  // The client's API port, from its config.xml.
  int ClientPort() const {
    std::string xml = ReadFile(fahDir() / "config.xml");
    auto at = xml.find("127.0.0.1:");
    return at == std::string::npos ? 0 : std::stoi(xml.substr(at + 10));
  }
  static bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }
  // Folding around one paid job: the client folds, a job pauses it, its end
  // lets it fold again; then a SIGKILL of the worker takes the client along.
  void FoldAroundAPaidJob(const std::string& address) {
    // The switcher's first tick after the start tells the client to fold.
    ASSERT_TRUE(Eventually([&] { return Recorded().starts_with("start paused=false"); }, 30s)) << worker->Output();
    EXPECT_NE(Recorded().find("user=\"" + address + "\" team=7"), std::string::npos) << Recorded();
    ASSERT_TRUE(Eventually([&] { return Count(kFold) == 1; })) << Recorded();
    ASSERT_TRUE(BeatSays(address, {{"state", "folding"}, {"fahState", "running"}})) << Beat(address).dump();
    EXPECT_EQ(Beat(address)["busy"], false);

    int gate = PaidJobRuns(1);
    ASSERT_GE(gate, 0) << worker->Output();
    ASSERT_TRUE(Eventually([&] { return Count(kPause) == 1; })) << Recorded();
    auto paused = Clock::now();
    EXPECT_EQ(Count(kFold), 1u);
    // A heartbeat sampled just before the pause may still say "running".
    EXPECT_TRUE(BeatSays(address, {{"state", "busy"}, {"fahState", "paused"}})) << Beat(address).dump();

    auto released = Clock::now();
    testing::LlamaStandin::ReleaseGate(gate);
    ASSERT_TRUE(Eventually([&] { return Count(kFold) == 2; })) << Recorded();
    auto folding = Clock::now();
    ASSERT_TRUE(Eventually([&] { return coord.State()["results"].size() == 1; }));
    EXPECT_TRUE(BeatSays(address, {{"state", "folding"}, {"fahState", "running"}})) << Beat(address).dump();
    std::printf("job handed out to client paused: %lld ms; job released to folding: %lld ms\n",
                Ms(paused - handedOut), Ms(folding - released));

    int clientPort = ClientPort();
    ASSERT_TRUE(Listening(clientPort));
    worker->Signal(SIGKILL);
    worker->Wait();
    EXPECT_TRUE(Eventually([&] { return !Listening(clientPort); }));
  }

  const std::string kPause = R"({"cmd":"state","state":"pause"})", kFold = R"({"cmd":"state","state":"fold"})";
  testing::WorkerSandbox box;
  testing::IdleWorkMirror mirror;
  testing::LlamaStandin llama{box.root() / "llama"};
  coordinator::Coordinator coord{coordinator::Config{}};
  std::unique_ptr<coordinator::Server> server;
  std::unique_ptr<testing::WorkerProcess> worker;
  int port = 0;
  Clock::time_point handedOut;
};

TEST_F(WorkerIdleWork, PaidJobPausesFoldingAndItsEndResumesIt) {
  std::string address = StartWorker("fah");
  ASSERT_FALSE(address.empty()) << worker->Output();
  FoldAroundAPaidJob(address);
  EXPECT_EQ(Beat(address)["miningState"], "off");
}

// A miner package that fails its checks hands the GPU over to folding.
TEST_F(WorkerIdleWork, ABrokenMinerHandsOverToFolding) {
  mirror.packageSHA = std::string(64, 'b');
  std::string address = StartWorker("zent-mining, fah");
  ASSERT_FALSE(address.empty()) << worker->Output();
  ASSERT_TRUE(BeatSays(address, {{"miningState", "failed"}})) << Beat(address).dump();
  FoldAroundAPaidJob(address);
}

// The miner mines at once; a paid job ends Rigel and its end brings it
// back; Folding@home, second in line, never starts its client. A SIGKILL of the
// worker leaves neither the launcher nor Rigel.
TEST_F(WorkerIdleWork, MinesAtOnceAndStopsForAPaidJob) {
  std::string address = StartWorker("zent-mining, fah");
  ASSERT_FALSE(address.empty()) << worker->Output();
  int rigel = NewRigel(0, 30s);
  ASSERT_NE(rigel, 0) << Log();
  // The switcher keeps the others paused: Folding@home only as a wish, no
  // client is started for it.
  ASSERT_TRUE(BeatSays(address, {{"state", "mining"}, {"miningState", "running"}, {"fahState", "paused"}}))
      << Beat(address).dump();
  EXPECT_GT(Beat(address).value("hashrateHps", 0), 0);

  int gate = PaidJobRuns(1);
  ASSERT_GE(gate, 0) << worker->Output();
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessAlive(rigel); })) << worker->Output();
  auto stopped = Clock::now();
  EXPECT_TRUE(BeatSays(address, {{"state", "busy"}, {"miningState", "paused"}})) << Beat(address).dump();

  auto released = Clock::now();
  testing::LlamaStandin::ReleaseGate(gate);
  rigel = NewRigel(rigel, 20s);
  ASSERT_NE(rigel, 0) << Log();
  auto mining = Clock::now();
  EXPECT_TRUE(BeatSays(address, {{"state", "mining"}, {"miningState", "running"}})) << Beat(address).dump();
  std::printf("job handed out to Rigel ended: %lld ms; job released to a new Rigel: %lld ms\n",
              Ms(stopped - handedOut), Ms(mining - released));
  EXPECT_FALSE(fs::exists(fahDir() / "commands.log"));

  int launcher = Pid(packageLogs() / "sh.pid");
  worker->Signal(SIGKILL);
  worker->Wait();
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessAlive(rigel) && !testing::ProcessAlive(launcher); }));
}

// The miner mines until a paid job; on the resume after it the package no
// longer brings Rigel up. The failed miner hands the GPU over to folding on
// that resume, and the heartbeats never say "mining" for a miner that failed.
TEST_F(WorkerIdleWork, AMinerThatFailsAfterAPaidJobHandsOverToFolding) {
  mirror.PutMinerPackage(
      "if [ -e logs/ran ]; then echo 'rigel is missing'; exit 1; fi\n"
      ": > logs/ran\n./miner/rigel-1.23.2-linux/rigel logs/rigel.log &\nwait\n");
  std::string address = StartWorker("zent-mining, fah");
  ASSERT_FALSE(address.empty()) << worker->Output();
  ASSERT_NE(NewRigel(0, 30s), 0) << Log();
  ASSERT_TRUE(BeatSays(address, {{"state", "mining"}, {"miningState", "running"}})) << Beat(address).dump();

  int gate = PaidJobRuns(1);
  ASSERT_GE(gate, 0) << worker->Output();
  ASSERT_TRUE(BeatSays(address, {{"state", "busy"}, {"miningState", "paused"}})) << Beat(address).dump();
  testing::LlamaStandin::ReleaseGate(gate);

  ASSERT_TRUE(worker->WaitFor("zent miner error: ", 20s)) << Log();
  ASSERT_TRUE(Eventually([&] { return Count(kFold) == 1; }, 30s)) << Recorded() << Log();
  EXPECT_TRUE(BeatSays(address, {{"state", "folding"}, {"miningState", "failed"}, {"fahState", "running"}}))
      << Beat(address).dump();

  // The failure was passing (the package works again): `-retry` from
  // another start has the worker try the miner again at once, as the tray's
  // Retry does where there is a tray.
  fs::remove(packageLogs() / "ran");
  auto retry = box.Start({"-retry"});
  EXPECT_EQ(retry->Wait(), 0) << retry->Output();
  EXPECT_NE(retry->Output().find("asked the running worker to retry its idle work"), std::string::npos)
      << retry->Output();
  EXPECT_TRUE(worker->WaitFor("another start asked this worker to retry its idle work")) << Log();
  EXPECT_TRUE(worker->WaitFor("zent miner retry / 重新嘗試挖礦")) << Log();
  EXPECT_TRUE(BeatSays(address, {{"miningState", "running"}})) << Beat(address).dump();
}

// Slots of one minute. Folding@home, first in line, folds and the miner
// waits; a paid job pauses the client and lasts into the owner slot. Its end
// brings back only the miner: the client is told nothing but "pause" while
// the slot lasts, the same Rigel keeps mining through the slot rules applied
// every second, and the heartbeats say "owner".
TEST_F(WorkerIdleWork, AnOwnerSlotKeepsOnlyTheMiner) {
  std::string address = StartWorker("fah, zent-mining", 1);
  ASSERT_FALSE(address.empty()) << worker->Output();
  ASSERT_TRUE(Eventually([&] { return Count(kFold) == 1; }, 30s)) << Recorded() << Log();
  ASSERT_TRUE(BeatSays(address, {{"state", "folding"}, {"miningState", "paused"}})) << Beat(address).dump();
  int gate = PaidJobRuns(1);
  ASSERT_GE(gate, 0) << worker->Output();
  ASSERT_TRUE(Eventually([&] { return Count(kPause) >= 1; })) << Recorded();

  ASSERT_TRUE(worker->WaitFor("timeshare slot owner (previous ", 75s)) << Log();
  EXPECT_TRUE(BeatSays(address, {{"state", "busy"}})) << Beat(address).dump();
  testing::LlamaStandin::ReleaseGate(gate);
  ASSERT_TRUE(Eventually([&] { return coord.State()["results"].size() == 1; })) << Log();
  EXPECT_NE(ReadFile(shareLog()).find(R"("event":"job_finish","job_id":1,"mode":"owner")"), std::string::npos)
      << ReadFile(shareLog());

  int rigel = NewRigel(0, 30s);
  ASSERT_NE(rigel, 0) << Log();
  ASSERT_TRUE(BeatSays(address, {{"state", "owner"}, {"miningState", "running"}, {"fahState", "paused"}}))
      << Beat(address).dump();
  EXPECT_TRUE(worker->WaitFor("Owner slot: no paid jobs.", 5s)) << Log();
  // A few rounds of the slot rules (a negative answer needs a bounded look).
  EXPECT_FALSE(Eventually([&] { return !testing::ProcessAlive(rigel); }, 3s)) << Log();
  EXPECT_TRUE(BeatSays(address, {{"state", "owner"}, {"miningState", "running"}})) << Beat(address).dump();
  EXPECT_EQ(Count(kFold), 1u) << Recorded();
}

// The owner starts a game: a stand-in nvidia-smi lists it beside the
// worker's own processes (the worker and the Folding@home client, which never
// count). Folding pauses and heartbeats say "owner" while paid work goes on;
// the game ends and, after the quiet period, folding resumes.
TEST_F(WorkerIdleWork, TheOwnersGameOnTheGPUPausesFoldingUntilItHasLeft) {
  const std::string pause = R"({"cmd":"state","state":"pause"})", fold = R"({"cmd":"state","state":"fold"})";
  const fs::path tools = box.root() / "tools", game = box.root() / "game-running";
  fs::create_directories(tools);
  testing::WriteFile(tools / "nvidia-smi",
                     "#!/bin/sh\n"
                     "echo '# gpu pid type sm mem enc dec fb command'\n"
                     "echo \"    0 $PPID C 95 40 - - 6000 zent-gpu-worker\"\n"
                     "for s in /proc/[0-9]*/stat; do\n"
                     "  read -r pid comm state ppid rest < \"$s\" 2>/dev/null || continue\n"
                     // Itself it leaves out, as the real one does.
                     "  [ \"$ppid\" = \"$PPID\" ] && [ \"$pid\" != $$ ] && echo \"    0 $pid C 90 30 - - 4000 $comm\"\n"
                     "done\n"
                     "[ -e '" + game.string() + "' ] && echo '    0 999999 G 70 20 - - 3000 game.exe'\n"
                     "exit 0\n");
  fs::permissions(tools / "nvidia-smi", fs::perms(0755));
  std::string cfgText = Config("fah");
  auto at = cfgText.find("public_good:\n  providers: [fah]\n");
  ASSERT_NE(at, std::string::npos);
  cfgText.insert(at + std::string("public_good:\n  providers: [fah]\n").size(), "  yield_quiet_seconds: 1\n");
  testing::WriteFile(box.cwd() / "config.yaml", cfgText);
  worker = box.Start({"-server", fmt::format("http://127.0.0.1:{}", port)},
                     {"PATH=" + tools.string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator", 20s)) << worker->Output();
  // No NVML on this computer: the nvidia-smi fallback takes over and says so.
  EXPECT_NE(worker->Output().find("GPU watch: nvidia-smi (NVML: libnvidia-ml.so.1: "), std::string::npos)
      << worker->Output();
  auto addrAt = worker->Output().find(" address 0x");
  ASSERT_NE(addrAt, std::string::npos);
  std::string address = worker->Output().substr(addrAt + 9, 42);
  ASSERT_TRUE(Eventually([&] { return Beat(address).value("state", "") == "folding"; }, 30s))
      << Beat(address).dump() << worker->Output();
  // The switcher's first tick tells the client to fold; by then the
  // worker's own heavy processes have been sampled: nothing paused.
  ASSERT_TRUE(Eventually([&] { return Count(fold) == 1; }, 10s)) << Recorded();
  EXPECT_EQ(Count(pause), 0u) << Recorded();

  size_t folds = Count(fold);
  testing::WriteFile(game, "");
  auto appeared = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Count(pause) == 1; }, 15s)) << Recorded() << worker->Output();
  auto paused = Clock::now();
  EXPECT_TRUE(worker->WaitFor("Your own program is using the GPU (game.exe); idle work is paused / "
                              "你的程式正在使用顯示卡（game.exe），閒置工作已暫停",
                              5s))
      << worker->Output();
  ASSERT_TRUE(Eventually([&] { return Beat(address).value("state", "") == "owner"; }, 10s)) << Beat(address).dump();
  EXPECT_EQ(Beat(address)["busy"], false);

  // Paid work is not the owner's business: a job runs and is submitted.
  coord.Enqueue({{"id", 1},
                 {"task_type", "llama_cpp"},
                 {"payload", {{"prompt", "hello"}, {"n_predict", 8}, {"model_path", llama.model().string()}}}});
  ASSERT_TRUE(Eventually([&] { return coord.State()["results"].size() == 1; }, 20s)) << worker->Output();
  EXPECT_EQ(Count(fold), folds);  // the job's end brought nothing back

  fs::remove(game);
  ASSERT_TRUE(Eventually([&] { return Count(fold) > folds; }, 20s)) << Recorded() << worker->Output();
  EXPECT_TRUE(worker->WaitFor("The GPU is free again; idle work resumes / 顯示卡已空出，閒置工作恢復", 5s));
  ASSERT_TRUE(Eventually([&] { return Beat(address).value("state", "") == "folding"; }, 10s)) << Beat(address).dump();
  std::printf("the owner's game appeared to folding paused: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(paused - appeared).count()));
}

// The driver's library answers in process: the tests' stand-in NVML found
// by the loader's own search. A foreign program that appears in its lists
// has folding paused within about two samples of a second each; the card
// heating past public_good.max_temp_c pauses it too, and cooling 5 °C below
// for the quiet period brings it back.
TEST_F(WorkerIdleWork, TheDriversLibraryPausesFoldingForAGameAndForHeat) {
  const std::string pause = R"({"cmd":"state","state":"pause"})", fold = R"({"cmd":"state","state":"fold"})";
  const fs::path script = box.root() / "nvml.txt";
  const auto answer = [&](const std::string& text) {
    testing::WriteFile(box.root() / "nvml.next", "version 12.535\n" + text);
    fs::rename(box.root() / "nvml.next", script);
  };
  const std::string cool = "temp 0 60\n";
  answer(cool);
  std::string cfgText = Config("fah");
  auto at = cfgText.find("public_good:\n  providers: [fah]\n");
  ASSERT_NE(at, std::string::npos);
  cfgText.insert(at + std::string("public_good:\n  providers: [fah]\n").size(),
                 "  yield_quiet_seconds: 1\n  max_temp_c: 80\n");
  testing::WriteFile(box.cwd() / "config.yaml", cfgText);
  worker = box.Start({"-server", fmt::format("http://127.0.0.1:{}", port)},
                     {"LD_LIBRARY_PATH=" + (testing::BuildDir() / "tests" / "nvml").string(),
                      "ZENT_NVML_SCRIPT=" + script.string()});
  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator", 20s)) << worker->Output();
  ASSERT_TRUE(worker->WaitFor("GPU watch: NVML 12.535 / 顯示卡監看：NVML 12.535", 10s)) << worker->Output();
  ASSERT_TRUE(Eventually([&] { return Count(fold) == 1; }, 30s)) << Recorded() << worker->Output();

  std::vector<long long> runs;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    answer(cool + "graphics 0 999999 3000\nsm 0 999999 85\nname 999999 C:\\Games\\game.exe\n");
    auto appeared = Clock::now();
    ASSERT_TRUE(Eventually([&] { return Count(pause) == static_cast<size_t>(run); }, 10s)) << Recorded();
    runs.push_back(Ms(Clock::now() - appeared));
    answer(cool);
    ASSERT_TRUE(Eventually([&] { return Count(fold) == static_cast<size_t>(run) + 1; }, 10s)) << Recorded();
  }
  EXPECT_TRUE(worker->WaitFor("Your own program is using the GPU (game.exe); idle work is paused", 5s));
  for (long long ms : runs) {
    std::printf("the owner's game appeared in NVML to folding paused: %lld ms\n", ms);
    // Two samples a second apart, then the session's word to the client.
    EXPECT_LT(ms, 2500);
  }

  answer("temp 0 85\n");
  ASSERT_TRUE(Eventually([&] { return Count(pause) == 4; }, 10s)) << Recorded();
  EXPECT_TRUE(worker->WaitFor("GPU at 85 °C, the cap is 80 °C; idle work is paused / 顯示卡 85 °C，已達上限 80 °C，閒置工作已暫停",
                              5s))
      << worker->Output();
  const std::string address = worker->Output().substr(worker->Output().find(" address 0x") + 9, 42);
  EXPECT_TRUE(BeatSays(address, {{"state", "owner"}})) << Beat(address).dump();
  answer("temp 0 75\n");
  ASSERT_TRUE(Eventually([&] { return Count(fold) == 5; }, 10s)) << Recorded();
  EXPECT_TRUE(worker->WaitFor("GPU cooled to 75 °C; idle work resumes / 顯示卡已降到 75 °C，閒置工作恢復", 5s));
  EXPECT_TRUE(BeatSays(address, {{"state", "folding"}})) << Beat(address).dump();
}

// Two cards, a worker folding on each: the owner's game on card 1 (the gpu
// column of the stand-in's process list) pauses card 1's client and turns
// card 1's heartbeats to "owner", while card 0 folds on undisturbed.
TEST_F(WorkerIdleWork, AGameOnOneCardPausesThatCardsIdleWorkOnly) {
  const testing::NvidiaSmiStandin smi(box.root() / "smi", {{0, "GPU-fold-0000", "NVIDIA GeForce RTX 4090", 24564, "555.42"},
                                                           {1, "GPU-fold-1111", "NVIDIA RTX A4000", 16376, "555.42"}});
  const std::string pause = R"({"cmd":"state","state":"pause"})", fold = R"({"cmd":"state","state":"fold"})";
  struct CardWorker {
    std::string uuid;
    fs::path fah;
    std::unique_ptr<testing::WorkerProcess> process;
    std::string address;
  };
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  std::vector<CardWorker> cards;
  for (const std::string uuid : {"GPU-fold-0000", "GPU-fold-1111"}) {
    // The shared fixture's settings with a folder of the card's own for
    // the client, the work and the time-share log.
    std::string text = Config("fah");
    const fs::path own = box.root() / uuid;
    for (const auto& [from, to] : {std::pair{fahDir(), own / "fah"}, std::pair{box.root() / "work", own / "work"},
                                   std::pair{shareLog(), own / "timeshare.log"}}) {
      text = replaced(text, from.string() + "\n", to.string() + "\n");
    }
    text = replaced(text, "public_good:\n  providers: [fah]\n", "public_good:\n  providers: [fah]\n  yield_quiet_seconds: 1\n");
    testing::WriteFile(box.root() / "xdg" / "zent-gpu-worker" / ("gpu-" + uuid) / "config.yaml", text);
    cards.push_back({uuid, own / "fah", nullptr, ""});
  }
  for (auto& c : cards) {
    c.process = box.Start({"-server", fmt::format("http://127.0.0.1:{}", port), "-gpu", c.uuid},
                          {"PATH=" + smi.dir().string() + ":/usr/bin:/bin"});
    ASSERT_TRUE(c.process->WaitFor("worker registered with coordinator", 20s)) << c.process->Output();
    auto at = c.process->Output().find(" address 0x");
    ASSERT_NE(at, std::string::npos);
    c.address = c.process->Output().substr(at + 9, 42);
  }
  for (auto& c : cards) {
    ASSERT_TRUE(Eventually([&] { return Beat(c.address).value("state", "") == "folding"; }, 30s))
        << Beat(c.address).dump() << c.process->Output();
    ASSERT_TRUE(Eventually([&] { return Count(fold, c.fah) == 1; }, 10s)) << Recorded(c.fah);
  }

  smi.SetProcesses({"    1 999999 G 70 20 - - 3000 game.exe"});
  ASSERT_TRUE(Eventually([&] { return Count(pause, cards[1].fah) == 1; }, 15s))
      << Recorded(cards[1].fah) << cards[1].process->Output();
  EXPECT_TRUE(cards[1].process->WaitFor("Your own program is using the GPU (game.exe)", 5s));
  ASSERT_TRUE(Eventually([&] { return Beat(cards[1].address).value("state", "") == "owner"; }, 10s));
  EXPECT_EQ(Beat(cards[0].address).value("state", ""), "folding");
  EXPECT_EQ(Count(pause, cards[0].fah), 0u) << Recorded(cards[0].fah);
  EXPECT_EQ(cards[0].process->Output().find("Your own program is using the GPU"), std::string::npos);

  smi.SetProcesses({});
  ASSERT_TRUE(Eventually([&] { return Beat(cards[1].address).value("state", "") == "folding"; }, 20s))
      << Beat(cards[1].address).dump();
  for (auto& c : cards) {
    c.process->Signal(SIGTERM);
    EXPECT_EQ(c.process->Wait(), 0) << c.process->Output();
  }
}

}  // namespace
}  // namespace zent::worker
