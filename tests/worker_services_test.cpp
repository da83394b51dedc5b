// The state sampled before every heartbeat and the tray's callbacks, with
// stand-in providers.
#include <gtest/gtest.h>

#include "client/client.h"
#include "fah/session.h"
#include "signer/signer.h"
#include "status/status.h"
#include "support/support.h"
#include "worker/services.h"
#include "worker/worker.h"

using namespace std::chrono_literals;

namespace zent::worker {
namespace {

class FakeMiner : public MinerView {
 public:
  std::pair<bool, int64_t> Report() override { return {mining, rate}; }
  std::pair<std::string, std::string> Health() override { return {state, err}; }
  void Retry() override { retries++; }
  void Shutdown(const Context&) override {}
  bool mining = false;
  int64_t rate = 0;
  std::string state = "starting", err;
  int retries = 0;
};

class FakeFolder : public FolderView {
 public:
  std::pair<std::string, std::string> Health() override { return {state, ""}; }
  void Retry() override { retries++; }
  std::string state = "running";
  int retries = 0;
};

// A controller that only names its active provider.
class NamedController : public publicgood::Controller, public publicgood::Ider {
 public:
  explicit NamedController(std::string id) : id_(std::move(id)) {}
  Error Pause(const Context&) override { return {}; }
  Error Resume(const Context&) override { return {}; }
  std::string ActiveID() const override { return id_; }

 private:
  std::string id_;
};

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() {
    std::array<uint8_t, 32> key{};
    key[31] = 7;
    sig_ = std::make_unique<signer::Signer>(*signer::FromPrivateKey(key));
    api_ = client::New("http://127.0.0.1:9", *sig_, "w");
  }
  ~ServicesTest() override {
    if (auto fold = cells_->foldPtr.load()) fold->Close();
  }
  void Active(const std::string& id) {
    cells_->foldPtr.store(std::make_shared<fah::Session>(
        fah::NewSession(ctx_, std::make_shared<NamedController>(id))));
  }

  Context ctx_;
  std::unique_ptr<signer::Signer> sig_;
  std::unique_ptr<client::Client> api_;
  std::shared_ptr<Cells> cells_ = std::make_shared<Cells>();
};

// The state word follows what really runs: the active provider counts only
// while it runs or starts, never once it failed or while it is paused.
TEST_F(ServicesTest, SampleStates) {
  struct Case {
    const char* name;
    bool executing, platform;
    const char* minerState;  // "" for no miner
    bool minerMining;
    const char* folderState;  // "" for no Folding@home
    const char* active;
    bool wantBusy;
    const char* wantState;
  } cases[] = {
      {"paid job while mining", true, true, "running", true, "", "zent-mining", true, "busy"},
      {"owner slot, nothing running", false, false, "", false, "", "", true, "owner"},
      {"folding, no miner", false, true, "", false, "running", "fah", false, "folding"},
      {"folding client starting", false, true, "", false, "starting", "fah", false, "folding"},
      {"miner reports mining while fah is active", false, true, "running", true, "paused", "fah", false, "mining"},
      {"miner starting and active", false, true, "starting", false, "", "zent-mining", false, "mining"},
      {"failed miner still active", false, true, "failed", false, "paused", "zent-mining", false, "idle"},
      {"paused miner active", false, true, "paused", false, "", "zent-mining", false, "idle"},
      {"folding client in error", false, true, "", false, "error", "fah", false, "idle"},
      {"folding off, mining failed", false, true, "failed", false, "error", "fah", false, "idle"},
      {"nothing at all", false, true, "", false, "", "", false, "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cells_ = std::make_shared<Cells>();
    cells_->executing = c.executing;
    if (*c.minerState) {
      auto miner = std::make_shared<FakeMiner>();
      miner->mining = c.minerMining;
      miner->rate = 1234;
      miner->state = c.minerState;
      cells_->mine.store(miner);
    }
    if (*c.folderState) {
      auto folder = std::make_shared<FakeFolder>();
      folder->state = c.folderState;
      cells_->folderPtr.store(folder);
    }
    if (*c.active) Active(c.active);
    bool busy = sample(*cells_, *api_, [&] { return c.platform; });
    EXPECT_EQ(busy, c.wantBusy);
    EXPECT_EQ(*cells_->beatState.load(), c.wantState);
    EXPECT_EQ(api_->snapshot().State, c.wantState);
    if (auto fold = cells_->foldPtr.load()) fold->Close();
  }
}

TEST_F(ServicesTest, AbsentProvidersReportOff) {
  sample(*cells_, *api_, [] { return true; });
  auto s = api_->snapshot();
  EXPECT_EQ(s.MiningState, "off");
  EXPECT_EQ(s.FAHState, "off");
  EXPECT_EQ(s.HashrateHps, 0);
  EXPECT_FALSE(s.Mining);

  auto miner = std::make_shared<FakeMiner>();
  miner->mining = true;
  miner->rate = 5000;
  miner->state = "running";
  cells_->mine.store(miner);
  cells_->folderPtr.store(std::make_shared<FakeFolder>());
  sample(*cells_, *api_, [] { return true; });
  s = api_->snapshot();
  EXPECT_EQ(s.MiningState, "running");
  EXPECT_EQ(s.HashrateHps, 5000);
  EXPECT_EQ(s.FAHState, "running");
}

TEST_F(ServicesTest, TrayCallbacksActOnWhatExistsAndIgnoreEmptyCells) {
  std::vector<std::string> exits;
  std::vector<bool> syncs;
  auto cb = trayCallbacks(TrayDeps{
      .cells = cells_,
      .api = api_.get(),
      .logPath = "/var/log/w.log",
      .syncAutostart = [&](bool want) {
        syncs.push_back(want);
        return want && syncs.size() == 1;  // the second change fails: the store stays on
      },
      .background = [] { return true; },
      .requestExit = [&](const std::string& reason) { exits.push_back(reason); },
  });
  EXPECT_EQ(cb.State(), "idle");
  EXPECT_EQ(cb.LogPath(), "/var/log/w.log");

  // Nothing opened yet: these find empty cells and do nothing.
  cb.OnPauseHour();
  cb.OnResume();
  cb.OnRetry();

  auto miner = std::make_shared<FakeMiner>();
  auto folder = std::make_shared<FakeFolder>();
  cells_->mine.store(miner);
  cells_->folderPtr.store(folder);
  cb.OnRetry();
  EXPECT_EQ(miner->retries, 1);
  EXPECT_EQ(folder->retries, 1);

  Active("zent-mining");
  // Each of these changes what the status board shows: it hears so.
  uint64_t seen = cells_->changed->Seen();
  cb.OnPauseHour();
  EXPECT_TRUE(cells_->foldPtr.load()->Inspect().manual);
  EXPECT_EQ(cells_->changed->Seen(), ++seen);
  cb.OnResume();
  EXPECT_FALSE(cells_->foldPtr.load()->Inspect().manual);
  EXPECT_EQ(cells_->changed->Seen(), ++seen);
  cb.OnRetry();
  EXPECT_EQ(cells_->changed->Seen(), ++seen);

  EXPECT_FALSE(cb.Autostart());
  cb.OnToggleAutostart();
  EXPECT_TRUE(cb.Autostart());
  EXPECT_TRUE(api_->snapshot().Autostart);
  EXPECT_TRUE(api_->snapshot().Background);
  cb.OnToggleAutostart();
  EXPECT_EQ(syncs, (std::vector<bool>{true, false}));
  EXPECT_FALSE(cb.Autostart());  // what the sync reported, not what was asked

  EXPECT_EQ(cb.Notice(), "");
  cells_->notice.store(std::make_shared<const std::string>("Version 9.0.0 is available / 有新版本 9.0.0"));
  EXPECT_EQ(cb.Notice(), "Version 9.0.0 is available / 有新版本 9.0.0");

  cells_->beatState.store(std::make_shared<const std::string>("mining"));
  EXPECT_EQ(cb.State(), "mining");
  cells_->beatState.store(std::make_shared<const std::string>(""));
  EXPECT_EQ(cb.State(), "idle");

  cb.OnShutdown("WM_ENDSESSION");
  cb.OnQuit();
  EXPECT_EQ(exits, (std::vector<std::string>{"WM_ENDSESSION", "quit"}));
}

// The status watch looks again on its own only while idle providers are
// configured, or when the owner's pause runs out; otherwise it waits for a
// change.
TEST(NextStatusLook, OnlyWhatHasNoChangeOfItsOwnBringsALook) {
  const auto now = Clock::now();
  const auto pause = now + 1h;
  struct Case {
    const char* name;
    Observation o;
    std::optional<Clock::time_point> earliest, latest;  // none: never
  } cases[] = {
      {"nothing configured", Observation{}, std::nullopt, std::nullopt},
      {"a provider, failed", Observation{.providers = {{"fah", "failed", "boom", 0}}}, now + 2s, now + 3s},
      {"a provider, running", Observation{.providers = {{"zent-mining", "running", "", 5}}}, now + 2s, now + 3s},
      {"paused for an hour", Observation{.pausedUntil = pause}, pause + 1s, pause + 1s},
      {"a pause that ran out", Observation{.pausedUntil = now - 1s}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point due = nextStatusLook(c.o, 2s);
    if (!c.earliest) {
      EXPECT_EQ(due, Clock::time_point::max());
      continue;
    }
    EXPECT_GE(due, *c.earliest);
    EXPECT_LE(due, *c.latest);
  }
}

// The owner may turn autostart off in Windows' own settings while the
// worker runs: the menu shows that, and its switch then asks for on.
TEST_F(ServicesTest, TheAutostartLineShowsWhatTheSystemHoldsNow) {
  bool systemOn = true;
  std::vector<bool> syncs;
  std::vector<std::string> sessionEnds;
  cells_->autoOn.store(true);
  auto cb = trayCallbacks(TrayDeps{
      .cells = cells_,
      .api = api_.get(),
      .logPath = "",
      .syncAutostart = [&](bool want) {
        syncs.push_back(want);
        systemOn = want;
        return want;
      },
      .autostartOn = [&] { return systemOn; },
      .background = [] { return true; },
      .requestExit = [](const std::string&) {},
      .endSession = [&](const std::string& reason) { sessionEnds.push_back(reason); },
  });
  EXPECT_TRUE(cb.Autostart());
  systemOn = false;  // switched off in Task Manager
  EXPECT_FALSE(cb.Autostart());
  cb.OnToggleAutostart();
  EXPECT_EQ(syncs, std::vector<bool>{true});
  EXPECT_TRUE(cb.Autostart());
  EXPECT_TRUE(api_->snapshot().Autostart);

  cb.OnSessionEnd("WM_ENDSESSION");
  EXPECT_EQ(sessionEnds, std::vector<std::string>{"WM_ENDSESSION"});
}

// What the status board is shown: the same state word as the heartbeat's,
// the providers as they report, and the owner's pause until its end.
TEST_F(ServicesTest, ObserveReadsWhatHoldsTheWorkerBack) {
  auto miner = std::make_shared<FakeMiner>();
  miner->state = "failed";
  miner->err = "no rigel process";
  cells_->mine.store(miner);
  Active("zent-mining");
  cells_->registered = true;
  Observation o = observe(*cells_, true, std::nullopt);
  EXPECT_EQ(o.state, "idle");
  EXPECT_TRUE(o.registered);
  ASSERT_EQ(o.providers.size(), 1u);
  EXPECT_EQ(o.providers[0].id, "zent-mining");
  EXPECT_EQ(o.providers[0].error, "no rigel process");
  EXPECT_FALSE(o.pausedUntil);
  EXPECT_FALSE(o.tooHot);
  EXPECT_FALSE(o.temperatureC);

  cells_->foldPtr.load()->PauseFor(1h);
  cells_->ownerUse = true;
  cells_->ownerProgram.store(std::make_shared<const std::string>("blender.exe"));
  o = observe(*cells_, true, std::nullopt);
  ASSERT_TRUE(o.pausedUntil);
  EXPECT_GT(*o.pausedUntil, Clock::now() + 59min);
  EXPECT_EQ(o.state, "owner");
  EXPECT_EQ(o.ownerProgram, "blender.exe");

  // The temperature cap holds idle work through the same cell, with no
  // program named: that is heat, not the owner's use.
  cells_->ownerProgram.store(std::make_shared<const std::string>(""));
  cells_->gpuReadings->Publish(true, 86);
  o = observe(*cells_, true, std::nullopt);
  EXPECT_TRUE(o.tooHot);
  EXPECT_FALSE(o.ownerUse);
  EXPECT_EQ(o.temperatureC, 86.0);
}

class BoardTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  int64_t now_ = 1797501600;
  Board board_{Board::Fixed{.dir = dir_.path(), .coordinator = "http://c", .version = "1.2.5"}, [this] { return now_; }};
  std::filesystem::path file() const { return dir_.path() / "status.json"; }
};

// status.json follows every change of state or reason at once and is
// rewritten at every heartbeat, but not on every look that finds nothing new.
TEST_F(BoardTest, RecordIsWrittenAtChangesAndHeartbeats) {
  Observation o;
  o.registered = true;
  board_.Observe(o, SaveWhen::Always);
  auto first = status::Load(dir_.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason.word, "no-idle-work");

  std::filesystem::remove(file());
  board_.Observe(o, SaveWhen::Changed);
  EXPECT_FALSE(std::filesystem::exists(file()));

  o.state = "busy";
  o.executing = true;
  board_.JobStarted(5, "blender_render");
  board_.Observe(o, SaveWhen::Changed);
  auto busy = status::Load(dir_.path());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->state, "busy");
  EXPECT_EQ(busy->reason.word, "working");
  EXPECT_NE(busy->reason.en.find("paid job 5 (blender_render)"), std::string::npos);

  board_.JobEnded("blender_render", true, 12.5);
  board_.JobStarted(6, "llama_cpp");
  board_.JobEnded("llama_cpp", false, 1);
  now_ += 30;
  board_.HeartbeatDone(Error::New("heartbeat status 502"));
  std::filesystem::remove(file());
  board_.Observe(o, SaveWhen::Always);
  auto beat = status::Load(dir_.path());
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->lastHeartbeatAt, now_);
  EXPECT_EQ(beat->lastHeartbeatError, "heartbeat status 502");
  EXPECT_EQ(beat->jobsDone, 1);
  EXPECT_EQ(beat->jobsFailed, 1);

  auto m = board_.MetricsSample();
  EXPECT_EQ(m.heartbeatsSent, 1);
  EXPECT_EQ(m.heartbeatsFailed, 1);
  EXPECT_EQ(m.jobs["blender_render"].done, 1);
  EXPECT_EQ(m.jobs["blender_render"].seconds, 12.5);
  EXPECT_EQ(m.jobs["llama_cpp"].failed, 1);
  EXPECT_GT(m.usage.residentBytes, 0);
}

// Task types the coordinator invents are counted together: a thousand of
// them make one figure and one metrics label, not a thousand.
TEST_F(BoardTest, UnknownTaskTypesAreCountedAsOther) {
  for (int i = 0; i < 1000; ++i) {
    const std::string kind = "made-up-" + std::to_string(i);
    board_.JobStarted(i + 1, kind);
    board_.JobEnded(kind, false, 0.5);
  }
  board_.JobStarted(2000, "LLAMA_CPP");
  Observation o;
  o.state = "busy";
  o.executing = true;
  board_.Observe(o, SaveWhen::Changed);
  EXPECT_NE(board_.Sentence().find("paid job 2000 (other)"), std::string::npos) << board_.Sentence();
  board_.JobEnded("LLAMA_CPP", false, 1);
  board_.JobStarted(2001, "llama_cpp");
  board_.JobEnded("llama_cpp", true, 1);

  auto m = board_.MetricsSample();
  EXPECT_EQ(m.jobs.size(), 2u);
  EXPECT_EQ(m.jobs["other"].failed, 1001);
  EXPECT_EQ(m.jobs["llama_cpp"].done, 1);
}

TEST_F(BoardTest, RegistrationWaitAndBenchmarkAreReasonsToo) {
  board_.RegisterWaiting(Error::New("connection refused"), std::chrono::minutes(2));
  Observation o;
  board_.Observe(o, SaveWhen::Changed);
  EXPECT_EQ(board_.Snapshot().reason.word, "registering");
  EXPECT_NE(board_.Sentence().find("The coordinator is not reachable yet (connection refused); next try at "),
            std::string::npos);
  board_.Registered();
  o.state = "busy";
  o.executing = true;
  board_.Observe(o, SaveWhen::Changed);
  EXPECT_NE(board_.Sentence().find("Running the start-up benchmark since "), std::string::npos);
}

TEST(Tasks, GiveUpOnOverrunningTasksAndJoinFinishedOnes) {
  auto tasks = std::make_shared<Tasks>(std::make_shared<WaitGroup>());
  tasks->Go([] {});
  EXPECT_TRUE(tasks->WaitUntil(Clock::now() + 5s));
  auto slow = std::make_shared<Tasks>(std::make_shared<WaitGroup>());
  auto [ctx, cancel] = WithCancel(Background());
  slow->Go([c = ctx] { c.Wait(); });
  EXPECT_FALSE(slow->WaitUntil(Clock::now() + 20ms));
  slow.reset();  // lets the task go on its own
  cancel();
}

// What start-up could not do, or did not use, is said in the log rather
// than passed over.
TEST(LogPaths, SayWhatWasNotDoneOrNotUsed) {
  testing::LogCapture logs;
  boot::Result prep;
  prep.ConfigPath = "/cfg/config.yaml";
  prep.KeyPath = "/old/worker.key";
  prep.MigrationError = "mkdir /id: not a directory";
  prep.UnknownKeys = {"server_endpointt", "Bogus"};
  logPaths(prep);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "could not copy worker key /old/worker.key to the identity folder (mkdir /id: not a directory); it "
                "stays in use where it is / 無法把工作機金鑰 /old/worker.key 複製到身分資料夾（mkdir /id: not a "
                "directory），繼續在原處使用",
                "using private key /old/worker.key",
                "using config /cfg/config.yaml",
                "unknown key \"server_endpointt\" in /cfg/config.yaml is ignored / /cfg/config.yaml 中的 "
                "\"server_endpointt\" 不是已知設定，已忽略",
                "unknown key \"Bogus\" in /cfg/config.yaml is ignored / /cfg/config.yaml 中的 \"Bogus\" 不是已知設定，已忽略",
            }));
}

}  // namespace
}  // namespace zent::worker
