// The worker executable against the reference coordinator: registration,
// registration.json, heartbeats with the sampled state, and a coordinator
// that refuses or cannot be reached.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.h"
#include "support/eventually.h"
#include "support/support.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

class WorkerCoordinatorTest : public ::testing::Test {
 protected:
  void Serve(coordinator::Config cfg = {}) {
    coord_ = std::make_unique<coordinator::Coordinator>(std::move(cfg));
    server_ = std::make_unique<coordinator::Server>(*coord_);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    url_ = fmt::format("http://127.0.0.1:{}", *port);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // Waits until the coordinator's state satisfies `pred`.
  bool StateWhen(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 10s) {
    return testing::Eventually([&] { return pred(coord_->State()); }, timeout);
  }

  testing::WorkerSandbox box_;
  std::unique_ptr<coordinator::Coordinator> coord_;
  std::unique_ptr<coordinator::Server> server_;
  std::string url_;
};

TEST_F(WorkerCoordinatorTest, RegistersSavesTheRecordAndBeatsWithItsState) {
  Serve();
  WriteFile(box_.cwd() / "config.yaml", "gpu_model: Test GPU\nvram_mb: 8192\ndriver: 555.1\n"
                                        "heartbeat_interval_sec: 1\nautostart: false\n"
                                        "fah:\n  enabled: false\nmining:\n  enabled: false\n");
  auto worker = box_.Start({"-server", url_ + "/"});
  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator / 已向協調伺服器註冊")) << worker->Output();
  auto at = worker->Output().find(" address 0x");
  ASSERT_NE(at, std::string::npos);
  std::string address = worker->Output().substr(at + 9, 42);

  ASSERT_TRUE(StateWhen([&](const Json& s) { return s["heartbeats"].contains(address); })) << coord_->State().dump();
  Json state = coord_->State();
  EXPECT_EQ(state["workers"][address], address);
  const Json& beat = state["heartbeats"][address];
  EXPECT_EQ(beat["state"], "idle");
  EXPECT_EQ(beat["busy"], false);
  EXPECT_EQ(beat["gpuModel"], "Test GPU");
  EXPECT_EQ(beat["vramMB"], 8192);
  EXPECT_EQ(beat["version"], "1.2.5");
  EXPECT_EQ(beat["gpuDetect"], "config");
  EXPECT_EQ(beat["autostart"], false);
  EXPECT_EQ(beat["miningState"], "off");
  EXPECT_EQ(beat["fahState"], "off");
  EXPECT_EQ(beat["launchMode"], "manual");

  Json record = Json::parse(ReadFile(box_.Key().parent_path() / "registration.json"));
  EXPECT_EQ(record["address"], address);
  EXPECT_EQ(record["worker_id"], address);
  EXPECT_EQ(record["server_endpoint"], url_ + "/");  // as configured; the client drops the slash itself
  EXPECT_EQ(record["version"], "1.2.5");
  EXPECT_EQ(record["registered_at"].get<std::string>().size(), 20u);

  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 0);
  EXPECT_NE(worker->Output().find("worker shutdown complete"), std::string::npos);
}

TEST_F(WorkerCoordinatorTest, RefusalIsExplainedAndAStopEndsTheWaitAtOnce) {
  Serve(coordinator::Config{.refuse_status = 403, .refuse_body = "too many workers per IP"});
  auto worker = box_.Start({"-server", url_});
  ASSERT_TRUE(worker->WaitFor("retrying in 1m0s.")) << worker->Output();
  const std::string& out = worker->Output();
  auto zh = out.find("協調伺服器暫不接受新註冊：同一網路（IP）上的工作機已達上限，1 分鐘後自動重試。");
  auto en = out.find(
      "Coordinator registration refused: too many workers on this network (IP) (register status 403: too many "
      "workers per IP); retrying in 1m0s.");
  ASSERT_NE(zh, std::string::npos) << out;
  ASSERT_NE(en, std::string::npos) << out;
  EXPECT_LT(zh, en);
  EXPECT_FALSE(fs::exists(box_.Key().parent_path() / "registration.json"));

  auto stopAsked = std::chrono::steady_clock::now();
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 5s);
  EXPECT_EQ(worker->Output().find("shutdown: workers still running"), std::string::npos) << worker->Output();
}

TEST_F(WorkerCoordinatorTest, UnreachableCoordinatorKeepsTheWorkerRunning) {
  Serve();
  std::string gone = url_;
  server_->Stop();
  server_.reset();
  auto worker = box_.Start({"-server", gone});
  ASSERT_TRUE(worker->WaitFor("retrying in 1m0s.")) << worker->Output();
  EXPECT_NE(worker->Output().find("暫時連不上協調伺服器，1 分鐘後自動重試。"), std::string::npos);
  EXPECT_NE(worker->Output().find("Coordinator unreachable ("), std::string::npos);
  worker->Signal(SIGINT);
  EXPECT_EQ(worker->Wait(), 0);
}

}  // namespace
}  // namespace zent::worker
