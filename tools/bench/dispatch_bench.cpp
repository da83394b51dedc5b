// Measures the paid job loop's own overhead around a job, against the
// reference coordinator in this process: from the coordinator handing out a
// job to the job's program starting, and from the program's end to the
// coordinator receiving the signed result. The figures include starting the
// program; the cost of starting it at all, without the worker around it, is
// printed as a baseline.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "client/client.h"
#include "executor/executor.h"
#include "fah/session.h"
#include "process/process.h"
#include "signer/signer.h"
#include "timeshare/timeshare.h"
#include "tools/coordinator/coordinator.h"
#include "worker/jobs.h"

namespace {

using namespace std::chrono_literals;
using namespace zent;
namespace fs = std::filesystem;

int64_t RealNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// llama-cli's part, played by a bash script that notes its first and last
// moments (bash reads the clock without starting another program) in the
// file named by its prompt: "-m model -p <timing file> ...".
constexpr const char* kStandIn = R"(#!/bin/bash
first=$EPOCHREALTIME
printf 'The answer is 42.\n'
printf '%s %s\n' "$first" "$EPOCHREALTIME" > "$4"
)";

// The two moments a stand-in run noted, in nanoseconds of the system clock.
bool ReadMoments(const fs::path& file, int64_t& first, int64_t& last) {
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return false;
  double a = 0, b = 0;
  bool ok = std::fscanf(f, "%lf %lf", &a, &b) == 2;
  std::fclose(f);
  first = int64_t(a * 1e9);
  last = int64_t(b * 1e9);
  return ok;
}

void Print(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("%-44s n=%zu mean=%.0fus p50=%.0fus p90=%.0fus max=%.0fus\n", what, us.size(), sum / us.size(),
              us[us.size() / 2], us[us.size() * 9 / 10], us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 40;
  char tmpl[] = "/tmp/zent-dispatch-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::string self = (dir / "llama-cli").string();
  std::FILE* script = std::fopen(self.c_str(), "w");
  std::fputs(kStandIn, script);
  std::fclose(script);
  fs::permissions(self, fs::perms(0755));
  fs::path model = dir / "model.gguf";
  std::FILE* m = std::fopen(model.c_str(), "w");
  std::fputs("model", m);
  std::fclose(m);

  // Every signed request is checked against the coordinator's clock once:
  // that moment is when it hands out a job or takes a result.
  std::mutex mu;
  std::vector<int64_t> handled;
  coordinator::Config config;
  for (int k = 0; k < jobs; ++k) {
    Json payload = {{"prompt", (dir / ("job-" + std::to_string(k))).string()}, {"n_predict", 8}};
    config.jobs.push_back({{"id", k + 1}, {"task_type", "llama_cpp"}, {"payload", MarshalJSON(payload)}});
  }
  config.now = [&] {
    int64_t t = RealNanos();
    std::lock_guard lock(mu);
    handled.push_back(t);
    return t / 1'000'000'000;
  };
  coordinator::Coordinator coord(config);
  coordinator::Server server(coord);
  auto port = server.Start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "coordinator: %s\n", port.error().Message().c_str());
    return 1;
  }
  signer::PrivateKeyBytes key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x11 + i);
  auto sig = signer::FromPrivateKey(key).value();
  auto api = client::New("http://127.0.0.1:" + std::to_string(*port), sig, "dispatch-bench");
  auto [ctx, cancel] = WithCancel(Background());
  if (Error err = api->Register(ctx, "bench", 1, "")) {
    std::fprintf(stderr, "register: %s\n", err.Message().c_str());
    return 1;
  }
  {
    std::lock_guard lock(mu);
    handled.clear();
  }

  timeshare::TimeShare share(1h, "", "");
  share.Start(ctx);
  fah::Session fold = fah::NewSession(ctx, nullptr);
  executor::Executor exec(self, model.string(), "", dir.string());
  std::atomic<bool> executing{false};
  std::thread loop([&] { worker::runJobs(ctx, *api, exec, share, fold, 1h, executing, [] { return true; }); });
  // Each job is one poll and one result; then one empty poll.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (handled.size() >= size_t(2 * jobs + 1)) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  loop.join();
  fold.Close();
  server.Stop();

  std::vector<double> toStart, toResult;
  for (int k = 0; k < jobs; ++k) {
    int64_t first = 0, last = 0;
    if (!ReadMoments(dir / ("job-" + std::to_string(k)), first, last)) {
      std::fprintf(stderr, "job %d left no timing\n", k + 1);
      return 1;
    }
    toStart.push_back((first - handled[2 * k]) / 1e3);
    toResult.push_back((handled[2 * k + 1] - last) / 1e3);
  }

  // Starting this program without the worker around it.
  std::vector<double> bare;
  for (int k = 0; k < jobs; ++k) {
    process::Options o;
    o.program = self;
    fs::path out = dir / "bare";
    o.args = executor::LlamaArgs(model.string(), out.string(), 0, 8);
    o.stdout_to = process::Stream::Capture;
    int64_t before = RealNanos();
    process::Completion c = process::Run(Background(), o);
    int64_t first = 0, last = 0;
    if (!c.ok() || !ReadMoments(out, first, last)) return 1;
    bare.push_back((first - before) / 1e3);
  }

  Print("hand-out -> program start (worker)", toStart);
  Print("program end -> result received (worker)", toResult);
  Print("spawn -> program start (baseline, no worker)", bare);
  fs::remove_all(dir);
  return 0;
}
