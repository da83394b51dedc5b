// `-status` and the metrics endpoint against the real worker: none running,
// then a worker that registers, runs a paid job and is scraped by a real
// Prometheus server meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <regex>

#include "base/json.h"
#include "support/eventually.h"
#include "support/prometheus.h"
#include "support/standins.h"
#include "support/support.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkerStatusTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // `-status` with the given flags: (exit code, output).
  std::pair<int, std::string> status(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args{"-status"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto p = box_.Start(args);
    int code = p->Wait();
    return {code, p->Output()};
  }

  Json statusJSON() {
    auto [code, out] = status({"-json"});
    EXPECT_EQ(code, 0) << out;
    Json j = Json::parse(out, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }

  testing::WorkerSandbox box_;
  testing::LlamaStandin llama{box_.root() / "llama"};
  std::unique_ptr<coordinator::Coordinator> coord_;
  std::unique_ptr<coordinator::Server> server_;
};

TEST_F(WorkerStatusTest, NoWorkerRunningExitsThree) {
  auto [code, out] = status();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(out, "no ZENT GPU worker is running for this user / 此使用者沒有執行中的 ZENT GPU 工作機\n");
  auto [jcode, jout] = status({"-json"});
  EXPECT_EQ(jcode, 3);
  EXPECT_EQ(jout, "{\"running\":false}\n");
}

// With neither a home nor $XDG_CONFIG_HOME the lock and status.json go to
// the session's runtime folder, never to the shared temporary folder; with
// no runtime folder either, nothing starts and the line says what to set.
TEST_F(WorkerStatusTest, NoHomeTakesTheRuntimeFolderOrNothing) {
  const std::vector<std::string> homeless{"HOME=", "XDG_CONFIG_HOME="};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-status"}, std::vector<std::string>{"-version"}}) {
    SCOPED_TRACE(args[0]);
    auto p = box_.Start(args, homeless);
    EXPECT_EQ(p->Wait(), 1) << p->Output();
    EXPECT_NE(p->Output().find("no private folder for the worker's lock and status (neither $XDG_CONFIG_HOME nor "
                               "$HOME are defined; $XDG_RUNTIME_DIR is not set either): set HOME / "),
              std::string::npos)
        << p->Output();
  }
  const fs::path run = box_.root() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  std::vector<std::string> withRuntime = homeless;
  withRuntime.push_back("XDG_RUNTIME_DIR=" + run.string());
  auto version = box_.Start({"-version"}, withRuntime);
  EXPECT_EQ(version->Wait(), 0) << version->Output();
  EXPECT_TRUE(fs::exists(run / "zent-gpu-worker" / fmt::format("ZENT-GPU-Worker-{}.lock", ::getuid())));
  auto status = box_.Start({"-status"}, withRuntime);
  EXPECT_EQ(status->Wait(), 3) << status->Output();
}

TEST_F(WorkerStatusTest, StatusAndMetricsFollowAPaidJob) {
  coordinator::Config cfg;
  coord_ = std::make_unique<coordinator::Coordinator>(cfg);
  server_ = std::make_unique<coordinator::Server>(*coord_);
  auto port = server_->Start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();
  testing::WriteFile(box_.cwd() / "config.yaml",
                     fmt::format("gpu_model: Test GPU\nvram_mb: 8192\nautostart: false\n"
                                 "heartbeat_interval_sec: 1\npoll_interval_sec: 1\n"
                                 "llama_cli_path: {}\nmodel_path: {}\nwork_dir: {}\n"
                                 "public_good:\n  enabled: false\nmetrics:\n  listen: 127.0.0.1:0\n",
                                 llama.program().string(), llama.model().string(), (box_.root() / "work").string()));
  auto worker = box_.Start({"-server", fmt::format("http://127.0.0.1:{}", *port)}, {"ZENT_BENCHMARK_SECONDS=1"});
  ASSERT_TRUE(worker->WaitFor("/metrics / ")) << worker->Output();
  std::smatch m;
  std::string out = worker->Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("metrics: serving http://(127\\.0\\.0\\.1:[0-9]+)/metrics")));
  const std::string target = m[1];
  testing::Prometheus prom(target);
  ASSERT_TRUE(prom.Ready()) << prom.Log();

  // Registered, idle, nothing to earn with: the reason says so.
  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator")) << worker->Output();
  ASSERT_TRUE(testing::Eventually([&] { return statusJSON().value("reason", "") == "no-idle-work"; }, 20s));
  Json j = statusJSON();
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["state"], "idle");
  EXPECT_EQ(j["gpuModel"], "Test GPU");
  EXPECT_EQ(j["coordinator"], fmt::format("http://127.0.0.1:{}", *port));
  EXPECT_EQ(j["version"], "1.2.5");
  EXPECT_EQ(j["jobsDone"], 0);
  auto [code, plain] = status();
  EXPECT_EQ(code, 0);
  EXPECT_NE(plain.find("state       idle\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("reason      no-idle-work — No idle work: "), std::string::npos) << plain;
  EXPECT_NE(plain.find("card        Test GPU 8192 MB\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("jobs        0 done, 0 failed since start\n"), std::string::npos) << plain;
  EXPECT_TRUE(prom.WaitForValue("up{job=\"zent\"}", 1, 30s)) << prom.Log();
  EXPECT_TRUE(prom.WaitForValue("zent_worker_state{state=\"idle\"}", 1, 20s));

  // A paid job: counted, and the worker back to idle afterwards.
  coord_->Enqueue({{"id", 7},
                   {"task_type", "llama_cpp"},
                   {"payload", MarshalJSON({{"prompt", "status"}, {"n_predict", 8}, {"seed", 1}})}});
  ASSERT_TRUE(testing::Eventually([&] { return coord_->State()["results"].size() == 1; }, 60s)) << worker->Output();
  EXPECT_TRUE(prom.WaitForValue("zent_worker_jobs_total{kind=\"llama_cpp\",result=\"done\"}", 1, 20s));
  EXPECT_TRUE(prom.WaitForValue("zent_worker_state{state=\"idle\"}", 1, 20s));
  EXPECT_TRUE(prom.WaitForValue("zent_worker_heartbeats_total > bool 0", 1, 10s));
  ASSERT_TRUE(testing::Eventually([&] { return statusJSON().value("jobsDone", 0) == 1; }, 10s));
  j = statusJSON();
  EXPECT_GT(j["lastHeartbeatAt"].get<int64_t>(), 0);
  EXPECT_EQ(j["lastHeartbeatError"], "");

  // Nothing secret is exposed: no key, no signature.
  std::string scraped = testing::HTTPGet(std::stoi(target.substr(target.rfind(':') + 1)), "/metrics").body;
  std::string key = testing::ReadFile(box_.Key());
  EXPECT_EQ(scraped.find(key.substr(0, 16)), std::string::npos);
  EXPECT_EQ(scraped.find("sig"), std::string::npos);

  // Once it has stopped, its record is left but never shown as live.
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 0);
  EXPECT_TRUE(fs::exists(box_.Key().parent_path() / "status.json"));
  EXPECT_EQ(status().first, 3);
}

}  // namespace
}  // namespace zent::worker
