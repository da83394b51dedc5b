// The worker updating itself end to end on Linux, from a folder: a signed
// release of a later build ("zent-gpu-worker-next") served by the loopback
// HTTPS mirror, taken, swapped in and registered; a release that cannot
// start, or never registers, rolled back to the previous version; notify
// and -check-update only saying so.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "base/json.h"
#include "support/archives.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/release.h"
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
    coord_ = std::make_unique<coordinator::Coordinator>(coordinator::Config{});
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
  }

  fs::path exe() const { return box_.bin() / "zent-gpu-worker"; }

  // Publishes version 9.0.0 whose Linux archive holds `worker`.
  void publish(const std::string& worker) {
    testing::TempDir tmp;
    testing::WriteArchive(tmp / "release.tar", testing::ArchiveFormat::Tar,
                          {{.name = "zent-gpu-worker-9.0.0/zent-gpu-worker", .content = worker, .mode = 0755}});
    std::string archive = ReadFile(tmp / "release.tar");
    std::string manifest =
        testing::ManifestText("9.0.0", "2027-01-05T00:00:00Z", {{"linux", {std::string(kArchive), archive}}});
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

  testing::HttpsMirror* const mirror_ = &testing::ReleaseMirror();
  std::string mode_ = "auto";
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

TEST_F(WorkerUpdateTest, AReleaseThatNeverRegistersIsRolledBackWhenItsTimeIsUp) {
  publish("#!/bin/sh\nexec sleep 600\n");
  auto worker = start({"ZENT_UPDATE_TRIAL_SECONDS=2"});
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 installed; restarting into it", 60s)) << worker->Output();
  const auto installed = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 did not register within 2s of its start; rolled back to version 1.2.5",
                              30s))
      << worker->Output();
  std::printf("installed to rolled back (2 s window): %.2f s\n", secondsSince(installed));
  EXPECT_TRUE(state().IsBad("9.0.0"));
  ASSERT_TRUE(heartbeatFrom("1.2.5"));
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

}  // namespace
}  // namespace zent::worker
