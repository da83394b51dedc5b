// The paid job loop and the benchmark run against the reference coordinator
// (behind a recording front on loopback), with the real executor and
// llama-cli stand-in, a real time-share stepped by hand and a real
// preemption session around a recording controller; then the worker
// executable itself with a queue of jobs.
#include "worker/jobs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "digest/digest.h"
#include "sandbox/sandbox.h"
#include "support/eventually.h"
#include "support/rawserver.h"
#include "support/standins.h"
#include "support/stepticks.h"
#include "support/support.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::LlamaStandin;
using testing::ReadFile;
using testing::TempDir;

const signer::Signer& TestSigner() {
  static const signer::Signer s = [] {
    signer::PrivateKeyBytes key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
    return signer::FromPrivateKey(key).value();
  }();
  return s;
}

// One request as the front saw it.
struct Seen {
  std::string method, path;
  int status = 0;
  Clock::time_point at;
};

// The reference coordinator behind a front that records every request and
// can answer some of them itself.
class Front {
 public:
  // Answers instead of the coordinator when it returns a reply.
  using Override = std::function<std::optional<coordinator::Reply>(const std::string& method, const std::string& path)>;

  explicit Front(std::vector<Json> jobs)
      : coordinator_(ConfigWith(std::move(jobs))), server_([this](testing::RawConn& c) { Serve(c); }) {}

  std::string url() const { return server_.url(); }
  void SetOverride(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> Polls() const {
    auto all = Requests();
    std::erase_if(all, [](const Seen& s) { return s.path != "/api/gpu/job"; });
    return all;
  }
  Json State() const { return coordinator_.State(); }
  // Accepted results by job ID.
  std::map<std::string, std::string> Results() const { return State()["results"]; }

 private:
  static coordinator::Config ConfigWith(std::vector<Json> jobs) {
    coordinator::Config config;
    config.jobs = std::move(jobs);
    return config;
  }
  void Serve(testing::RawConn& c) {
    std::string raw = c.ReadRequest();
    if (raw.empty()) return;
    size_t headEnd = raw.find("\r\n\r\n");
    std::string method = raw.substr(0, raw.find(' '));
    size_t targetStart = method.size() + 1;
    std::string target = raw.substr(targetStart, raw.find(' ', targetStart) - targetStart);
    std::string path = target.substr(0, target.find('?'));
    std::optional<coordinator::Reply> reply;
    {
      std::lock_guard lock(mu_);
      if (override_) reply = override_(method, path);
    }
    if (!reply) reply = coordinator_.Handle(method, target, raw.substr(headEnd + 4));
    {
      std::lock_guard lock(mu_);
      seen_.push_back({method, path, reply->status, Clock::now()});
    }
    c.Write(testing::HttpResponse(reply->status, reply->body));
  }

  coordinator::Coordinator coordinator_;
  mutable std::mutex mu_;
  Override override_;
  std::vector<Seen> seen_;
  testing::RawServer server_;
};

// Pause, resume and slot calls of the preemption session, in order.
class RecordingController : public publicgood::Controller, public publicgood::SlotApplier {
 public:
  Error Pause(const Context&) override { return Add("pause"); }
  Error Resume(const Context&) override { return Add("resume"); }
  Error ApplySlot(const Context&, bool platform) override { return Add(platform ? "slot:platform" : "slot:owner"); }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Count(const std::string& e) const {
    auto ev = Events();
    return int(std::count(ev.begin(), ev.end(), e));
  }
  // The last pause or resume.
  std::string LastHold() const {
    auto ev = Events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
      if (*it == "pause" || *it == "resume") return *it;
    }
    return "";
  }

 private:
  Error Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// The session's own watch task stays still: only the job loop drives it.
bool noTicks(const Context& ctx) {
  ctx.Wait();
  return false;
}

Json LlamaJob(int64_t id, const std::string& prompt, int64_t nPredict = 8) {
  return {{"id", id},
          {"task_type", "llama_cpp"},
          {"payload", MarshalJSON({{"prompt", prompt}, {"n_predict", nPredict}, {"seed", 1}})}};
}

std::vector<Json> Records(const fs::path& log) {
  std::vector<Json> out;
  for (const auto& line : Split(ReadFile(log), "\n")) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// "event:job_id" for each record.
std::vector<std::string> Events(const fs::path& log) {
  std::vector<std::string> out;
  for (const auto& r : Records(log)) {
    out.push_back(r["event"].get<std::string>() + ":" + std::to_string(r["job_id"].get<int64_t>()));
  }
  return out;
}

class JobLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Serve(jobs_);
    share_ = std::make_unique<timeshare::TimeShare>(10min, log_.string(), "", ticks_.Func());
    share_->Start(ctx_);
    ticks_.Ready();
    fah::SessionOptions opts;
    opts.tick = noTicks;
    fold_ = fah::NewSession(ctx_, ctrl_, opts);
  }
  // A coordinator with these jobs queued, and the worker registered there.
  void Serve(std::vector<Json> jobs) {
    front_ = std::make_unique<Front>(std::move(jobs));
    client::Options opts;
    opts.timeout = 5s;
    api_ = client::New(front_->url(), TestSigner(), "w-jobs", opts);
    ASSERT_FALSE(api_->Register(ctx_, "Test GPU", 8192, "550.0"));
  }
  void TearDown() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
    fold_.Close();
  }
  void StartLoop(Duration pollEvery, Duration failedWaitMost = kFailedJobWaitMost) {
    loop_ = std::thread([this, pollEvery, failedWaitMost] {
      runJobs(ctx_, *api_, exec_, *share_, fold_, pollEvery, executing_, [this] { return ready_.load(); }, {},
              failedWaitMost);
    });
  }
  // Stops the loop and waits for it; false when it did not end within 5 s.
  bool StopLoop() {
    cancel_();
    bool ended = Eventually([&] { return loopEnded_.load(); }, 5s);
    loop_.join();
    return ended;
  }
  void StartLoopTracked(Duration pollEvery) {
    loop_ = std::thread([this, pollEvery] {
      runJobs(ctx_, *api_, exec_, *share_, fold_, pollEvery, executing_, [this] { return ready_.load(); });
      loopEnded_ = true;
    });
  }

  // The log lines of runBenchmark, without those of the time-share and the session.
  std::vector<std::string> BenchmarkLines() const {
    auto lines = logs_.Lines();
    std::erase_if(lines, [](const std::string& l) { return !l.contains("benchmark"); });
    return lines;
  }

  std::vector<Json> jobs_;
  TempDir tmp;
  fs::path log_ = tmp / "timeshare.log";
  LlamaStandin llama{tmp / "llama"};
  executor::Executor exec_{llama.program().string(), llama.model().string(), "", (tmp / "work").string()};
  std::pair<Context, CancelFunc> cc_ = WithCancel(Background());
  Context& ctx_ = cc_.first;
  CancelFunc& cancel_ = cc_.second;
  std::unique_ptr<Front> front_;
  std::unique_ptr<client::Client> api_;
  testing::StepTicks ticks_;
  std::unique_ptr<timeshare::TimeShare> share_;
  std::shared_ptr<RecordingController> ctrl_ = std::make_shared<RecordingController>();
  fah::Session fold_;
  std::atomic<bool> executing_{false};
  std::atomic<bool> ready_{true};
  std::atomic<bool> loopEnded_{false};
  std::thread loop_;
  testing::LogCapture logs_;
};

class QueueTest : public JobLoopTest {
 protected:
  QueueTest() {
    jobs_ = {LlamaJob(1, "wait here"),
             {{"id", 2}, {"task_type", "LLAMA_CPP"}, {"payload", MarshalJSON({{"prompt", "p"}, {"n_predict", 8}})}},
             LlamaJob(3, "p", 0),
             {{"id", 4}, {"task_type", "llama_cpp"}, {"payload", "not json"}},
             LlamaJob(5, "last one")};
  }
};

TEST_F(QueueTest, RunsAQueueBackToBackAroundHoldAndSubmitsOnlySuccesses) {
  // A wait after a job that succeeded would stall the queue; the waits
  // after failed ones are kept short here (their own test follows).
  StartLoop(1h, 1ms);

  // The first job's program runs: held, busy, recorded, not yet submitted.
  int gate = llama.WaitAtGate();
  ASSERT_GE(gate, 0);
  EXPECT_TRUE(executing_);
  EXPECT_EQ(fold_.Inspect().machine.paid, 1);
  EXPECT_EQ(Events(log_), (std::vector<std::string>{"slot_start:0", "job_start:1"}));
  EXPECT_TRUE(front_->Results().empty());
  testing::LlamaStandin::ReleaseGate(gate);

  // All five are taken, then one empty poll, then the long wait.
  ASSERT_TRUE(Eventually([&] { return front_->Polls().size() == 6; }));
  EXPECT_FALSE(executing_);
  EXPECT_EQ(fold_.Inspect().machine.paid, 0);
  EXPECT_TRUE(Eventually([&] { return ctrl_->LastHold() == "resume"; }));
  EXPECT_GE(ctrl_->Count("pause"), 1);

  EXPECT_EQ(Events(log_), (std::vector<std::string>{"slot_start:0", "job_start:1", "job_finish:1", "job_start:2",
                                                    "job_error:2", "job_start:3", "job_error:3", "job_start:4",
                                                    "job_error:4", "job_start:5", "job_finish:5"}));
  auto records = Records(log_);
  EXPECT_EQ(records[1]["duration_sec"], 0);
  EXPECT_GT(records[2]["duration_sec"].get<double>(), 0);
  for (const auto& r : records) EXPECT_EQ(r["mode"], "platform");

  // Submitted with a signature the coordinator accepted, before the next poll.
  std::string out = ReadFile(llama.stdout_file());
  EXPECT_EQ(front_->Results(), (std::map<std::string, std::string>{{"1", out}, {"5", out}}));
  std::vector<std::string> order;
  for (const auto& s : front_->Requests()) {
    if (s.path != "/api/gpu/register") order.push_back(s.path.substr(9) + ":" + std::to_string(s.status));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"job:200", "result:200", "job:200", "job:200", "job:200", "job:200",
                                             "result:200", "job:204"}));

  EXPECT_TRUE(logs_.Contains("execute job 2: unsupported task type: LLAMA_CPP"));
  EXPECT_TRUE(logs_.Contains("execute job 3: llama payload requires n_predict > 0"));
  EXPECT_TRUE(logs_.WaitFor("execute job 4: llama payload: json: "));
}

// A coordinator that keeps handing out jobs that fail at once (a type
// nobody here runs) meets a poll interval that doubles with each failure in
// a row, up to a bound.
TEST_F(JobLoopTest, FailedJobsInARowBackOff) {
  auto unknown = [](int64_t id) {
    return Json{{"id", id}, {"task_type", "nope"}, {"payload", "{}"}};
  };
  Serve(std::vector<Json>{unknown(1), unknown(2), unknown(3), LlamaJob(4, "p"), unknown(5)});
  StartLoop(100ms, 1h);
  ASSERT_TRUE(Eventually([&] { return front_->Polls().size() == 6; }));
  auto polls = front_->Polls();
  const Duration least[] = {100ms, 200ms, 400ms, 0ms, 100ms};
  for (size_t i = 0; i < std::size(least); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(polls[i + 1].at - polls[i].at, least[i]);
  }

  EXPECT_EQ(failedJobWait(30s, 1, 5min), 30s);
  EXPECT_EQ(failedJobWait(30s, 4, 5min), 240s);
  EXPECT_EQ(failedJobWait(30s, 5, 5min), 5min);
  EXPECT_EQ(failedJobWait(30s, 1000, 5min), 5min);
  EXPECT_EQ(failedJobWait(1h, 1, 5min), 5min);
}

TEST_F(JobLoopTest, PollsOnlyWhenRegisteredAndInAPlatformSlot) {
  Serve(std::vector<Json>{LlamaJob(7, "p")});
  ready_ = false;
  StartLoop(1h);
  // Unregistered: the session hears the slot about once a second, nothing is polled.
  ASSERT_TRUE(Eventually([&] { return ctrl_->Count("slot:platform") >= 2; }));
  EXPECT_TRUE(front_->Polls().empty());

  // Registered but in an owner slot: still nothing. The loop tells the
  // session once and then sleeps until the slot ends.
  ticks_.Step();
  ready_ = true;
  ASSERT_TRUE(Eventually([&] { return ctrl_->Count("slot:owner") >= 1; }));
  EXPECT_TRUE(front_->Polls().empty());

  ticks_.Step();
  ASSERT_TRUE(Eventually([&] { return front_->Results().size() == 1; }));
  // The job's poll and, right after its submission, the empty one.
  ASSERT_TRUE(Eventually([&] { return front_->Polls().size() == 2; }));
  EXPECT_EQ(front_->Polls()[1].status, 204);
}

// With a change signal the loop that may not poll waits for a change, not
// a second: each change brings one more pass, the one that makes it ready
// brings the poll; and the board hears each change of `executing` after it
// happened.
TEST_F(JobLoopTest, AnUnreadyLoopWaitsForAChangeAndTellsEachChangeOfBusy) {
  Serve(std::vector<Json>{LlamaJob(7, "p")});
  ready_ = false;
  auto changes = std::make_shared<Changes>();
  std::mutex mu;
  std::vector<bool> busySeen;
  JobEvents events{.busyChanged =
                       [&] {
                         std::lock_guard lock(mu);
                         busySeen.push_back(executing_.load());
                       },
                   .readyChanged = changes};
  loop_ = std::thread([&] {
    runJobs(ctx_, *api_, exec_, *share_, fold_, 1h, executing_, [this] { return ready_.load(); }, events);
  });
  ASSERT_TRUE(Eventually([&] { return ctrl_->Count("slot:platform") >= 1; }));
  changes->Notify();
  ASSERT_TRUE(Eventually([&] { return ctrl_->Count("slot:platform") >= 2; }));
  EXPECT_TRUE(front_->Polls().empty());

  ready_ = true;
  changes->Notify();
  ASSERT_TRUE(Eventually([&] { return front_->Results().size() == 1 && front_->Polls().size() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(busySeen, (std::vector<bool>{true, false}));
}

TEST_F(JobLoopTest, EmptyPollsArePollEveryApartAndStoppingEndsTheWait) {
  StartLoopTracked(100ms);
  ASSERT_TRUE(Eventually([&] { return front_->Polls().size() >= 4; }));
  auto polls = front_->Polls();
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i].status, 204);
    EXPECT_GE(polls[i].at - polls[i - 1].at, 100ms);
  }
}

TEST_F(JobLoopTest, StoppingDuringTheWaitEndsTheLoopWithoutAnotherPoll) {
  StartLoopTracked(1h);
  ASSERT_TRUE(Eventually([&] { return front_->Polls().size() == 1; }));
  EXPECT_TRUE(StopLoop());
  EXPECT_EQ(front_->Polls().size(), 1u);
}

// poll_interval_sec of 9.3e9 and more: one poll, then a wait that never
// comes round, not a flood of polls.
TEST_F(JobLoopTest, HugePollIntervalsPollOnce) {
  StartLoopTracked(MulSat(9'300'000'000, 1s));
  ASSERT_TRUE(Eventually([&] { return front_->Polls().size() == 1; }));
  (void)ctx_.Sleep(200ms);
  EXPECT_EQ(front_->Polls().size(), 1u);
  EXPECT_TRUE(StopLoop());
}

TEST_F(JobLoopTest, PollAndSubmitFailuresAreLoggedAndTheLoopGoesOn) {
  Serve(std::vector<Json>{LlamaJob(1, "a"), LlamaJob(2, "b")});
  std::atomic<int> polls{0}, results{0};
  front_->SetOverride([&](const std::string& method, const std::string& path) -> std::optional<coordinator::Reply> {
    if (path == "/api/gpu/job" && polls++ == 0) return coordinator::Reply{503, "busy"};
    if (path == "/api/gpu/result" && results++ == 0) return coordinator::Reply{500, "disk full"};
    return std::nullopt;
  });
  StartLoop(20ms);
  ASSERT_TRUE(Eventually([&] { return front_->Results().size() == 1; }));
  EXPECT_EQ(front_->Results().count("2"), 1u);
  EXPECT_TRUE(logs_.Contains("poll job: "));
  EXPECT_TRUE(logs_.Contains("submit job 1: "));
  EXPECT_EQ(Events(log_), (std::vector<std::string>{"slot_start:0", "job_start:1", "job_finish:1", "job_start:2",
                                                    "job_finish:2"}));
}

TEST_F(JobLoopTest, StoppingKillsTheRunningJobWhichIsRecordedAsFailed) {
  Serve(std::vector<Json>{LlamaJob(9, "forever")});
  StartLoopTracked(1h);
  ASSERT_TRUE(Eventually([&] { return llama.Pid() > 0; }));
  EXPECT_TRUE(executing_);
  EXPECT_TRUE(StopLoop());
  EXPECT_FALSE(executing_);
  EXPECT_EQ(fold_.Inspect().machine.paid, 0);
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessAlive(llama.Pid()); }));
  EXPECT_EQ(Events(log_), (std::vector<std::string>{"slot_start:0", "job_start:9", "job_error:9"}));
  EXPECT_TRUE(logs_.Contains("execute job 9: llama-cli: context canceled"));
  EXPECT_TRUE(front_->Results().empty());
  EXPECT_EQ(front_->Polls().size(), 1u);
}

TEST(BenchmarkLength, ThirtySecondsUnlessTheTestsShortenIt) {
  const struct {
    std::optional<std::string> env;
    Duration want;
  } cases[] = {
      {std::nullopt, 30s}, {"3", 3s}, {" 5 ", 5s}, {"0", 30s}, {"-2", 30s}, {"ten", 30s}, {"", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    testing::ScopedEnv env("ZENT_BENCHMARK_SECONDS", c.env);
    EXPECT_EQ(benchmarkLength(), c.want);
  }
}

TEST_F(JobLoopTest, BenchmarkSkippedWithoutLlamaCapability) {
  config::Config cfg;
  cfg.LlamaCLIPath = llama.program().string();  // no model configured
  runBenchmark(ctx_, cfg, *api_, benchmark::New(exec_), fold_, executing_);
  EXPECT_EQ(BenchmarkLines(), std::vector<std::string>{
                                  "benchmark skipped: llama model not configured (capability not advertised)"});
  EXPECT_EQ(llama.Calls(), 0);
  EXPECT_EQ(ctrl_->Count("pause"), 0);
}

TEST_F(JobLoopTest, BenchmarkThatCannotLoadTheModelReportsNothing) {
  testing::WriteFile(tmp / "empty.gguf", "");
  config::Config cfg;
  cfg.LlamaCLIPath = llama.program().string();
  cfg.ModelPath = (tmp / "empty.gguf").string();
  executor::Executor exec{cfg.LlamaCLIPath, cfg.ModelPath, "", "."};
  runBenchmark(ctx_, cfg, *api_, benchmark::New(exec), fold_, executing_);
  EXPECT_EQ(BenchmarkLines(), (std::vector<std::string>{
                                  "running 30s benchmark",
                                  "benchmark skipped: benchmark iteration: llama-cli: exit status 1"}));
  EXPECT_FALSE(executing_);
  EXPECT_EQ(fold_.Inspect().machine.paid, 0);
  EXPECT_TRUE(front_->State()["benchmarks"].empty());
}

// The worker executable against the reference coordinator with a queue of
// jobs: the llama-cli stand-in, the real Blender and a type nobody serves,
// next to the start-up benchmark.
class WorkerJobsEndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
  }
  bool StateWhen(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout) {
    return Eventually([&] { return pred(coord_->State()); }, timeout);
  }

  testing::WorkerSandbox box_;
  LlamaStandin llama{box_.root() / "llama"};
  std::unique_ptr<coordinator::Coordinator> coord_;
  std::unique_ptr<coordinator::Server> server_;
};

TEST_F(WorkerJobsEndToEndTest, DrainsTheQueueBenchmarksAndReportsItsState) {
  fs::path scene = testing::TinyBlendScene();
  ASSERT_FALSE(scene.empty()) << "Blender could not make the test scene";
  coordinator::Config cfg;
  cfg.jobs = {LlamaJob(1, "first job"),
              {{"id", 2}, {"task_type", "blender_render"},
               {"payload", MarshalJSON({{"blend_file", scene.string()}, {"frame", 3}})}},
              {{"id", 3}, {"task_type", "LLAMA_CPP"}, {"payload", MarshalJSON({{"prompt", "p"}, {"n_predict", 8}})}},
              LlamaJob(4, "p", 0),
              LlamaJob(5, "last job")};
  coord_ = std::make_unique<coordinator::Coordinator>(cfg);
  server_ = std::make_unique<coordinator::Server>(*coord_);
  auto port = server_->Start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();

  fs::path work = box_.root() / "work", shareLog = box_.root() / "share" / "timeshare.log";
  testing::WriteFile(box_.cwd() / "config.yaml",
                     fmt::format("gpu_model: Test GPU\nvram_mb: 8192\ndriver: 555.1\nautostart: false\n"
                                 "heartbeat_interval_sec: 1\npoll_interval_sec: 1\n"
                                 "llama_cli_path: {}\nmodel_path: {}\nblender_path: /usr/bin/blender\nwork_dir: {}\n"
                                 "jobs:\n  input_dirs: [{}]\n"
                                 "timeshare:\n  slot_minutes: 10\n  log_path: {}\n"
                                 // This test is about paid work: no idle providers.
                                 "public_good:\n  enabled: false\n",
                                 llama.program().string(), llama.model().string(), work.string(),
                                 scene.parent_path().string(), shareLog.string()));
  // A 3-second benchmark: long enough to overlap the jobs, short enough
  // not to hold the test up (the real one takes 30 s).
  auto worker = box_.Start({"-server", fmt::format("http://127.0.0.1:{}", *port)}, {"ZENT_BENCHMARK_SECONDS=3"});
  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator")) << worker->Output();
  auto at = worker->Output().find(" address 0x");
  ASSERT_NE(at, std::string::npos);
  std::string address = worker->Output().substr(at + 9, 42);

  // The benchmark holds the GPU: heartbeats say busy meanwhile.
  ASSERT_TRUE(worker->WaitFor("running 3s benchmark")) << worker->Output();
  EXPECT_TRUE(StateWhen([&](const Json& s) { return s["heartbeats"].value(address, Json::object()).value("state", "") == "busy"; }, 20s));

  // The jobs run beside it; only successes are submitted, signed.
  ASSERT_TRUE(StateWhen([](const Json& s) { return s["results"].size() == 3 && s["queued"] == 0; }, 120s))
      << coord_->State().dump() << worker->Output();
  std::string text = ReadFile(llama.stdout_file());
  Json results = coord_->State()["results"];
  EXPECT_EQ(results["1"], text);
  EXPECT_EQ(results["5"], text);
  EXPECT_EQ(results["2"], digest::Sha256Hex(ReadFile(work / "job_2" / "job_2_0003.png")));
  // The render ran in the cage wherever this kernel can build it.
  if (sandbox::Probe().Complete()) {
    EXPECT_NE(worker->Output().find("paid jobs run confined"), std::string::npos) << worker->Output();
  }

  ASSERT_TRUE(worker->WaitFor("benchmark score ", 90s)) << worker->Output();
  Json bench = coord_->State()["benchmarks"][address];
  EXPECT_EQ(bench["hash"], digest::Sha256Hex(text));
  EXPECT_GT(bench["score"].get<double>(), 0);
  EXPECT_TRUE(StateWhen([&](const Json& s) { return s["heartbeats"][address]["state"] == "idle"; }, 10s));

  const std::string& out = worker->Output();
  EXPECT_NE(out.find("execute job 3: unsupported task type: LLAMA_CPP"), std::string::npos);
  EXPECT_NE(out.find("execute job 4: llama payload requires n_predict > 0"), std::string::npos);
  EXPECT_NE(out.find("timeshare slot platform (previous 0s)"), std::string::npos);
  EXPECT_EQ(Events(shareLog), (std::vector<std::string>{"slot_start:0", "job_start:1", "job_finish:1", "job_start:2",
                                                        "job_finish:2", "job_start:3", "job_error:3", "job_start:4",
                                                        "job_error:4", "job_start:5", "job_finish:5"}));

  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(), 0) << worker->Output();
}

}  // namespace
}  // namespace zent::worker
