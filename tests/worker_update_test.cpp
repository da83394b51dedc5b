// The worker updating itself end to end on Linux, from a folder: a signed
// release of a later build ("zent-gpu-worker-next") served by the loopback
// HTTPS mirror, taken, swapped in and registered; a release that cannot
// start, or never registers, rolled back to the previous version; notify
// and -check-update only saying so.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "support/archives.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/release.h"
#include "support/standins.h"
#include "support/support.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"
#include "update/update.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

// An uncompressed tar (the worker reads either): gzip over the 70 MB test
// build of the worker took most of a test's time. update_test covers gzip.
constexpr std::string_view kArchive = "zent-gpu-worker-linux-amd64.tar";

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The processes whose executable is `exe` (a sandbox's worker, whatever
// started it).
std::vector<pid_t> running(const fs::path& exe) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    fs::path target = fs::read_symlink(entry.path() / "exe", lec);
    if (!lec && target == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

class WorkerUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mirror_->Started()) << mirror_->Error();
    coord_ = std::make_unique<coordinator::Coordinator>(coordCfg_);
    server_ = std::make_unique<coordinator::Server>(*coord_);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    url_ = fmt::format("http://127.0.0.1:{}", *port);
    WriteFile(box_.cwd() / "config.yaml",
              fmt::format("heartbeat_interval_sec: 1\nautostart: false\nfah:\n  enabled: false\n"
                          "mining:\n  enabled: false\nupdate: {}\nnetwork:\n"
                          "  mirrors: [\"{}/downloads\", \"{}/downloads\"]\n  ca_file: \"{}\"\n"
                          "  release_key: \"{}\"\n  release_manifest: \"{}\"\n",
                          mode_, mirror_->Base(), mirror_->BaseFor("mirror2.localhost"), mirror_->CAFile(),
                          key_.AddressHex(), testing::kManifestPath));
  }
  void TearDown() override {
    // Every worker of the sandbox, old, new or restored, and the watcher.
    for (const fs::path& exe : {exe(), fs::path(exe().string() + ".previous")}) {
      for (pid_t pid : running(exe)) kill(pid, SIGTERM);
    }
    testing::Eventually([&] { return running(exe()).empty() && running(exe().string() + ".previous").empty(); },
                        15s);
    if (server_) server_->Stop();
    if (otherServer_) otherServer_->Stop();
  }

  fs::path exe() const { return box_.bin() / "zent-gpu-worker"; }

  // Publishes version 9.0.0 whose Linux archive holds `worker`.
  void publish(const std::string& worker) {
    testing::TempDir tmp;
    testing::WriteArchive(tmp / "release.tar", testing::ArchiveFormat::Tar,
                          {{.name = "zent-gpu-worker-9.0.0/zent-gpu-worker", .content = worker, .mode = 0755}});
    std::string archive = ReadFile(tmp / "release.tar");
    std::string manifest =
        testing::ManifestText("9.0.0", "2026-01-05T00:00:00Z", {{"linux", {std::string(kArchive), archive}}});
    testing::PublishRelease(*mirror_, manifest, key_, {{std::string(kArchive), archive}});
  }

  std::unique_ptr<testing::WorkerProcess> start(std::vector<std::string> env = {}) {
    env.push_back("ZENT_UPDATE_OFFSET_SECONDS=1");
    return box_.Start({"-server", url_}, env);
  }

  bool heartbeatFrom(const std::string& version) {
    return testing::Eventually(
        [&] {
          const Json state = coord_->State();
          for (const auto& [addr, beat] : state["heartbeats"].items()) {
            if (beat["version"] == version) return true;
          }
          return false;
        },
        30s);
  }

  update::State state() { return *update::LoadState(box_.Key().parent_path() / "update.json"); }

  // The processes of the sandbox's program, new or previous.
  size_t workersRunning() { return running(exe()).size() + running(exe().string() + ".previous").size(); }

  // A coordinator of its own, which accepts every worker; its URL.
  std::string acceptingCoordinator() {
    other_ = std::make_unique<coordinator::Coordinator>(coordinator::Config{});
    otherServer_ = std::make_unique<coordinator::Server>(*other_);
    auto port = otherServer_->Start("127.0.0.1", 0);
    return port ? fmt::format("http://127.0.0.1:{}", *port) : "";
  }

  testing::HttpsMirror* const mirror_ = &testing::ReleaseMirror();
  std::string mode_ = "auto";
  coordinator::Config coordCfg_;
  std::unique_ptr<coordinator::Coordinator> other_;
  std::unique_ptr<coordinator::Server> otherServer_;
  const signer::Signer key_ = testing::ReleaseKey(7);
  testing::WorkerSandbox box_;
  std::unique_ptr<coordinator::Coordinator> coord_;
  std::unique_ptr<coordinator::Server> server_;
  std::string url_;
};

TEST_F(WorkerUpdateTest, TakesTheNextReleaseKeepsThePreviousAndRegisters) {
  const std::string next = ReadFile(testing::BuildDir() / "tests" / "zent-gpu-worker-next");
  const std::string current = ReadFile(exe());
  publish(next);
  auto worker = start();
  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator", 20s)) << worker->Output();
  const std::string keyBefore = ReadFile(box_.Key()), configBefore = ReadFile(box_.cwd() / "config.yaml");

  ASSERT_TRUE(worker->WaitFor("release manifest seen: version 9.0.0", 20s)) << worker->Output();
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 installed; restarting into it (version 1.2.5 stays as "
                              "zent-gpu-worker.previous)",
                              60s))
      << worker->Output();
  EXPECT_EQ(worker->Wait(30s), 0) << worker->Output();
  ASSERT_TRUE(heartbeatFrom("9.0.0")) << worker->Output();
  std::printf("manifest seen to version 9.0.0 heartbeating: %.2f s\n", secondsSince(seen));
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 registered with the coordinator", 20s)) << worker->Output();
  std::printf("manifest seen to version 9.0.0 registered (the watcher's view): %.2f s\n", secondsSince(seen));

  EXPECT_EQ(ReadFile(exe()), next);
  EXPECT_EQ(ReadFile(box_.bin() / "zent-gpu-worker.previous"), current);
  EXPECT_FALSE(state().OnTrial);
  EXPECT_EQ(ReadFile(box_.Key()), keyBefore);
  EXPECT_EQ(ReadFile(box_.cwd() / "config.yaml"), configBefore);
  Json record = Json::parse(ReadFile(box_.Key().parent_path() / "registration.json"));
  EXPECT_EQ(record["version"], "9.0.0");
  EXPECT_FALSE(fs::exists(box_.bin() / "zent-gpu-worker.update"));
}

TEST_F(WorkerUpdateTest, AReleaseThatCannotStartIsRolledBackForGood) {
  const std::string current = ReadFile(exe());
  publish("#!/bin/sh\necho 'this release cannot start' >&2\nexit 3\n");
  const fs::path logFile = box_.root() / "worker.log";
  auto worker = start({"ZENT_LOG_FILE=" + logFile.string()});
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 installed; restarting into it", 60s)) << worker->Output();
  const auto installed = std::chrono::steady_clock::now();
  EXPECT_EQ(worker->Wait(30s), 0) << worker->Output();
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 exited 3 times before registering; rolled back to version 1.2.5, "
                              "and version 9.0.0 is never tried again / 版本 9.0.0 未能正常運作，已回復到版本 1.2.5，"
                              "之後不再嘗試版本 9.0.0",
                              30s))
      << worker->Output();
  std::printf("installed to rolled back: %.2f s\n", secondsSince(installed));
  ASSERT_TRUE(worker->WaitFor("no update: version 9.0.0 was rolled back before and is never tried again", 30s))
      << worker->Output();
  std::printf("installed to the previous version running and checking again: %.2f s\n", secondsSince(installed));

  EXPECT_EQ(ReadFile(exe()), current);
  // The owner reads it where the worker's own lines are.
  EXPECT_NE(ReadFile(logFile).find("rolled back to version 1.2.5"), std::string::npos);
  EXPECT_TRUE(state().IsBad("9.0.0"));
  EXPECT_FALSE(state().OnTrial);
  EXPECT_EQ(running(exe()).size(), 1u);
}

// A release that runs but never registers while the coordinator answers
// is rolled back, but nothing shows the release itself at fault (it may be
// this computer): it is tried again later, not marked bad.
TEST_F(WorkerUpdateTest, AReleaseThatNeverRegistersIsRolledBackAndTriedAgainLater) {
  publish("#!/bin/sh\nexec sleep 600\n");
  auto worker = start({"ZENT_UPDATE_TRIAL_SECONDS=2"});
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 installed; restarting into it", 60s)) << worker->Output();
  const auto installed = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 did not register within 2s of its start; rolled back to version 1.2.5; "
                              "the reason may lie with this computer, so version 9.0.0 is tried again later (1 of 3)",
                              30s))
      << worker->Output();
  std::printf("installed to rolled back (2 s window): %.2f s\n", secondsSince(installed));
  ASSERT_TRUE(worker->WaitFor("no update: version 9.0.0 was rolled back 1 time(s) for a reason that may lie with this "
                              "computer; it is tried again after",
                              30s))
      << worker->Output();
  EXPECT_FALSE(state().IsBad("9.0.0"));
  ASSERT_NE(state().RetryOf("9.0.0"), nullptr);
  EXPECT_EQ(state().RetryOf("9.0.0")->Count, 1);
  ASSERT_TRUE(heartbeatFrom("1.2.5"));
}

// Two workers of one program, one per card, see the same release at the
// same minute: one of them updates the program, once; the other neither
// swaps it again (which would keep the new program as the previous one)
// nor races it over the download.
TEST_F(WorkerUpdateTest, TwoWorkersOfOneProgramTakeTheReleaseOnce) {
  testing::NvidiaSmiStandin smi(box_.root() / "smi", {{0, "GPU-aaaa-0000", "NVIDIA GeForce RTX 4090", 24564, "555.42"},
                                                      {1, "GPU-bbbb-1111", "NVIDIA RTX A4000", 16376, "555.42"}});
  const std::string current = ReadFile(exe());
  const std::string next = ReadFile(testing::BuildDir() / "tests" / "zent-gpu-worker-next");
  publish(next);
  const std::string config = (box_.cwd() / "config.yaml").string();
  const std::vector<std::string> env{"PATH=" + smi.dir().string() + ":/usr/bin:/bin", "ZENT_UPDATE_OFFSET_SECONDS=2",
                                     "ZENT_UPDATE_FOLLOW_SECONDS=1"};
  auto card0 = box_.Start({"-gpu", "0", "-config", config, "-server", url_}, env);
  auto card1 = box_.Start({"-gpu", "1", "-config", config, "-server", url_}, env);
  const std::string installed = "version 9.0.0 installed; restarting into it";
  const std::string declined[] = {"is updating it (update lock", "was replaced after this worker started"};
  auto saysDeclined = [&](const testing::WorkerProcess& w) {
    return w.Output().find(declined[0]) != std::string::npos || w.Output().find(declined[1]) != std::string::npos;
  };
  // Each either takes the release or declines it.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        card0->WaitFor("\x01", 100ms);
        card1->WaitFor("\x01", 100ms);
        const bool done0 = card0->Output().find(installed) != std::string::npos || saysDeclined(*card0);
        const bool done1 = card1->Output().find(installed) != std::string::npos || saysDeclined(*card1);
        return done0 && done1;
      },
      90s))
      << card0->Output() << "\n----\n" << card1->Output();
  const bool took0 = card0->Output().find(installed) != std::string::npos;
  const bool took1 = card1->Output().find(installed) != std::string::npos;
  EXPECT_NE(took0, took1) << card0->Output() << "\n----\n" << card1->Output();
  auto& updater = took0 ? card0 : card1;
  auto& follower = took0 ? card1 : card0;
  ASSERT_TRUE(updater->WaitFor("version 9.0.0 registered with the coordinator", 60s)) << updater->Output();
  EXPECT_EQ(ReadFile(exe()), next);
  EXPECT_EQ(ReadFile(box_.bin() / "zent-gpu-worker.previous"), current);
  // The other card's worker restarts on the new program and registers as it.
  ASSERT_TRUE(follower->WaitFor("was updated by another worker of it; this worker restarts on it", 30s))
      << follower->Output();
  const fs::path followerRecord =
      box_.Key().parent_path() / (took0 ? "gpu-GPU-bbbb-1111" : "gpu-GPU-aaaa-0000") / "registration.json";
  EXPECT_TRUE(testing::Eventually(
      [&] {
        follower->WaitFor("\x01", 100ms);
        return fs::exists(followerRecord) && ReadFile(followerRecord).find("\"version\": \"9.0.0\"") != std::string::npos;
      },
      60s))
      << follower->Output();
  EXPECT_EQ(running(exe()).size(), 2u);
}

class WorkerUpdateUnreachableTest : public WorkerUpdateTest {
 protected:
  WorkerUpdateUnreachableTest() {
    coordCfg_.refuse_status = 503;
    coordCfg_.refuse_body = "down for maintenance";
  }
};

// The coordinator answers 503 for longer than the window: no verdict, the
// window waits. Then the owner stops the new version: the watch ends
// without a verdict and nothing starts it again. Its next start (against a
// coordinator that answers) is watched again and completes the update.
TEST_F(WorkerUpdateUnreachableTest, NeitherAnOutageNorTheOwnersStopCountsAgainstTheRelease) {
  publish(ReadFile(testing::BuildDir() / "tests" / "zent-gpu-worker-next"));
  auto worker = start({"ZENT_UPDATE_TRIAL_SECONDS=8"});
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 installed; restarting into it", 60s)) << worker->Output();
  ASSERT_TRUE(worker->WaitFor("started version 9.0.0 on trial", 30s)) << worker->Output();
  // The new version's first registration ends in 503 (after the client's
  // own three tries); from then on, more than the whole window passes.
  const size_t seen = worker->Output().size();
  // Reads what the processes wrote meanwhile (a needle that never shows).
  auto pump = [&] { worker->WaitFor("\x01", 100ms); };
  ASSERT_TRUE(testing::Eventually(
      [&] {
        pump();
        return worker->Output().find("Coordinator registration failed (register status 503", seen) != std::string::npos;
      },
      30s))
      << worker->Output();
  const auto from = std::chrono::steady_clock::now();
  std::vector<pid_t> trialRun;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        pump();
        trialRun = running(exe());
        return trialRun.size() == 1 && secondsSince(from) > 10.0;
      },
      30s));
  EXPECT_EQ(worker->Output().find("rolled back"), std::string::npos) << worker->Output();
  EXPECT_TRUE(state().OnTrial);

  kill(trialRun[0], SIGTERM);
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 was stopped before it registered; it is not judged, and its next start "
                              "is watched again",
                              30s))
      << worker->Output();
  ASSERT_TRUE(testing::Eventually([&] { return workersRunning() == 0; }, 30s)) << worker->Output();
  EXPECT_FALSE(state().IsBad("9.0.0"));
  EXPECT_EQ(state().RetryOf("9.0.0"), nullptr);
  ASSERT_TRUE(state().OnTrial);
  EXPECT_EQ(ReadFile(exe()), ReadFile(testing::BuildDir() / "tests" / "zent-gpu-worker-next"));

  const std::string accepting = acceptingCoordinator();
  ASSERT_FALSE(accepting.empty());
  auto again = box_.Start({"-server", accepting}, {"ZENT_UPDATE_OFFSET_SECONDS=3600"});
  ASSERT_TRUE(again->WaitFor("version 9.0.0 is on trial: version 1.2.5 watches this start", 30s)) << again->Output();
  ASSERT_TRUE(again->WaitFor("version 9.0.0 registered with the coordinator", 30s)) << again->Output();
  EXPECT_FALSE(state().OnTrial);
  EXPECT_FALSE(state().IsBad("9.0.0"));
}

class WorkerUpdateRefusedTest : public WorkerUpdateTest {
 protected:
  WorkerUpdateRefusedTest() {
    coordCfg_.refuse_status = 400;
    coordCfg_.refuse_body = "version not accepted";
  }
};

// The coordinator answers and refuses the new version's registration:
// evidence about the release itself, which is rolled back for good.
TEST_F(WorkerUpdateRefusedTest, ARefusedReleaseIsRolledBackForGood) {
  const std::string current = ReadFile(exe());
  publish(ReadFile(testing::BuildDir() / "tests" / "zent-gpu-worker-next"));
  auto worker = start();
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 installed; restarting into it", 60s)) << worker->Output();
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 was refused by the coordinator (register status 400: version not "
                              "accepted); rolled back to version 1.2.5, and version 9.0.0 is never tried again",
                              60s))
      << worker->Output();
  EXPECT_TRUE(state().IsBad("9.0.0"));
  // And for every other worker of this program (one per card).
  EXPECT_TRUE(update::LoadState(update::ProgramStatePath(exe()))->IsBad("9.0.0"));
  EXPECT_FALSE(state().OnTrial);
  EXPECT_TRUE(testing::Eventually([&] { return ReadFile(exe()) == current; }, 10s));
}

class WorkerNotifyTest : public WorkerUpdateTest {
 protected:
  WorkerNotifyTest() { mode_ = "notify"; }
};

TEST_F(WorkerNotifyTest, OnlySaysSoAndCheckUpdatePrints) {
  publish("never downloaded");
  const size_t before = mirror_->Requests().size();
  auto worker = start();
  ASSERT_TRUE(worker->WaitFor("Version 9.0.0 is available / 有新版本 9.0.0", 20s)) << worker->Output();

  // Beside the running worker, whose lock it does not need.
  auto check = box_.Start({"-check-update", "-server", url_});
  EXPECT_EQ(check->Wait(30s), 0);
  EXPECT_NE(check->Output().find("Version 9.0.0 is available / 有新版本 9.0.0\n"), std::string::npos)
      << check->Output();
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 0);
  for (size_t i = before; i < mirror_->Requests().size(); ++i) {
    EXPECT_EQ(mirror_->Requests()[i].find(kArchive), std::string::npos) << mirror_->Requests()[i];
  }
  EXPECT_FALSE(fs::exists(box_.bin() / "zent-gpu-worker.previous"));
}

// -check-update for a card's worker reads that card's update state, shows
// its bad list, and makes nothing in the plain worker's folder.
TEST_F(WorkerNotifyTest, CheckUpdateForACardLooksInThatCardsFolder) {
  testing::NvidiaSmiStandin smi(box_.root() / "smi", {{0, "GPU-aaaa-0000", "NVIDIA GeForce RTX 4090", 24564, "555.42"}});
  publish("never downloaded");
  const fs::path cardDir = box_.Key().parent_path() / "gpu-GPU-aaaa-0000";
  fs::create_directories(cardDir);
  update::State rolledBack;
  rolledBack.Bad = {"9.0.0"};
  ASSERT_FALSE(update::SaveState(cardDir / "update.json", rolledBack));
  auto check = box_.Start({"-check-update", "-gpu", "0", "-config", (box_.cwd() / "config.yaml").string()},
                          {"PATH=" + smi.dir().string() + ":/usr/bin:/bin"});
  EXPECT_EQ(check->Wait(30s), 0) << check->Output();
  EXPECT_NE(check->Output().find("no update: version 9.0.0 was rolled back before"), std::string::npos)
      << check->Output();
  EXPECT_NE(check->Output().find("rolled back and never tried again: 9.0.0 / 已回復、不再嘗試的版本：9.0.0\n"),
            std::string::npos)
      << check->Output();
  EXPECT_FALSE(fs::exists(box_.Key()));
  EXPECT_FALSE(fs::exists(box_.Key().parent_path() / "update.json"));
}

// Where a crash, a kill or a power cut can interrupt an update, and what
// it leaves on disk; from each, a start of whatever program is in place
// ends with a worker that runs, and with the update either complete, not
// begun, or rolled back with its verdict kept.
TEST_F(WorkerNotifyTest, EveryKillPointEndsWithAWorkerThatStarts) {
  const std::string current = ReadFile(exe());
  const std::string next = ReadFile(testing::BuildDir() / "tests" / "zent-gpu-worker-next");
  const fs::path statePath = box_.Key().parent_path() / "update.json";
  const fs::path registration = box_.Key().parent_path() / "registration.json";
  const fs::path staging = exe().string() + ".update";
  auto trialOf = [&](update::State::Verdict decided, int exits) {
    update::State s;
    s.OnTrial = update::State::Trial{.Version = "9.0.0", .PreviousVersion = "1.2.5", .Exe = exe().string(),
                                     .Registration = registration.string(), .Log = "", .WaitPid = 0, .Setup = "",
                                     .Exits = exits, .Decided = decided,
                                     .Why = decided == update::State::Verdict::None ? "" : "exited 3 times before registering"};
    return s;
  };
  using V = update::State::Verdict;
  struct Case {
    std::string name;
    std::string exeHolds;                       // the program in place at the kill
    std::optional<std::string> previousHolds;  // zent-gpu-worker.previous, if any
    bool staged;                                // <exe>.update/ holds the download
    std::optional<update::State> state;
    std::string line;     // what the start says about it; empty: nothing
    std::string runs;     // the version that registers at the end
    bool bad;             // 9.0.0 on the bad list at the end
  } cases[] = {
      {"before the download", current, std::nullopt, false, std::nullopt, "", "1.2.5", false},
      {"after the download", current, std::nullopt, true, std::nullopt, "", "1.2.5", false},
      {"between the record and the swap", current, current, true, trialOf(V::None, 0),
       "the update to version 9.0.0 was interrupted before it took effect", "1.2.5", false},
      {"after the swap", next, current, false, trialOf(V::None, 0),
       "version 9.0.0 is on trial: version 1.2.5 watches this start", "9.0.0", false},
      {"during the window, after one exit", next, current, false, trialOf(V::None, 1),
       "version 9.0.0 is on trial: version 1.2.5 watches this start", "9.0.0", false},
      {"during the rollback, before the restore", next, current, false, trialOf(V::Bad, 3),
       "rolled back to version 1.2.5, and version 9.0.0 is never tried again", "1.2.5", true},
      {"during the rollback, after the restore", current, current, false, trialOf(V::Bad, 3),
       "rolled back to version 1.2.5, and version 9.0.0 is never tried again", "1.2.5", true},
  };
  WriteOptions executable;
  executable.mode = fs::perms(0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(registration, ec);
    fs::remove(statePath, ec);
    fs::remove(update::PreviousOf(exe()), ec);
    fs::remove_all(staging, ec);
    ASSERT_FALSE(WriteFileAtomically(exe(), c.exeHolds, executable));
    if (c.previousHolds) ASSERT_FALSE(WriteFileAtomically(update::PreviousOf(exe()), *c.previousHolds, executable));
    if (c.staged) {
      fs::create_directories(staging);
      WriteFile(staging / "zent-gpu-worker", next);
    }
    if (c.state) ASSERT_FALSE(update::SaveState(statePath, *c.state));

    auto worker = start();
    if (!c.line.empty()) EXPECT_TRUE(worker->WaitFor(c.line, 30s)) << worker->Output();
    ASSERT_TRUE(testing::Eventually(
        [&] {
          return fs::exists(registration) &&
                 ReadFile(registration).find("\"version\": \"" + c.runs + "\"") != std::string::npos;
        },
        30s))
        << worker->Output();
    ASSERT_TRUE(testing::Eventually([&] { return !state().OnTrial; }, 30s)) << worker->Output();
    EXPECT_EQ(state().IsBad("9.0.0"), c.bad);
    EXPECT_EQ(ReadFile(exe()), c.runs == "9.0.0" ? next : current);
    EXPECT_EQ(running(exe()).size(), 1u);

    for (pid_t pid : running(exe())) kill(pid, SIGTERM);
    ASSERT_TRUE(testing::Eventually([&] { return workersRunning() == 0; }, 30s));
  }
}

}  // namespace
}  // namespace zent::worker
