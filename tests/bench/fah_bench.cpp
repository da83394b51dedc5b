// How long paid work waits for Folding@home to let go of the GPU, and how
// long the GPU then waits to fold again: the preemption session, the
// switcher and the provider around the tests' substitute client, from the
// hold (release) to the moment the client has received "pause" ("fold").
//
//   build/bench/fah_bench --benchmark_min_time=2
#include <gbench/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fah/provider.h"
#include "fah/session.h"
#include "publicgood/switcher.h"

namespace {

namespace fs = std::filesystem;
using namespace zent;

fs::path BuildDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

int Count(const fs::path& log, const std::string& what) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line == what;
  return n;
}

// Waits (at most 10 s) until the client has recorded `what` more than `seen` times.
bool Await(const fs::path& log, const std::string& what, int seen) {
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Count(log, what) <= seen) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void BM_PaidHoldToClientPausedAndBack(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("fah-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fah::Options opt;
  opt.Enabled = true;
  opt.TeamID = 1;
  opt.User = "bench";
  opt.DataDir = (dir / "fah").string();
  opt.BinaryPath = (BuildDir() / "tests" / "fah_substitute").string();
  opt.HTTPPort = 24000 + getpid() % 500 * 8;
  auto p = fah::Open(Background(), opt, true);
  auto session = fah::NewSession(Background(), publicgood::NewSwitcher("priority", {}, {p}));
  fs::path log = dir / "fah" / "commands.log";
  while (p->Health().first != "running") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string pause = R"({"cmd":"state","state":"pause"})", fold = R"({"cmd":"state","state":"fold"})";
  double pauseTotal = 0, foldTotal = 0;
  for (auto _ : state) {
    int pauses = Count(log, pause), folds = Count(log, fold);
    auto t0 = Clock::now();
    session.HoldPaid();
    if (!Await(log, pause, pauses)) state.SkipWithError("no pause");
    auto t1 = Clock::now();
    session.ReleasePaid();
    if (!Await(log, fold, folds)) state.SkipWithError("no fold");
    auto t2 = Clock::now();
    pauseTotal += std::chrono::duration<double, std::milli>(t1 - t0).count();
    foldTotal += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["hold_to_pause_ms"] = pauseTotal / state.iterations();
  state.counters["release_to_fold_ms"] = foldTotal / state.iterations();
  session.Close();
  p.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_PaidHoldToClientPausedAndBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
