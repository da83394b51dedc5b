// What the owner-use watch costs: one sample every 5 s, 720 an hour. The
// CPU time of one sample times 720 is the watch's cost per hour; the real
// nvidia-smi's own run comes on top and depends on the driver.
//
//   build/bench/ownerwatch_bench
#include <gbench/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gpu/gpu.h"
#include "ownerwatch/ownerwatch.h"

namespace {

using namespace zent;

std::string sample() {
  std::string out =
      "# gpu         pid   type     sm    mem    enc    dec    jpg    ofa     fb   command \n"
      "# Idx           #    C/G      %      %      %      %      %      %     MB   name \n";
  const char* names[] = {"Xorg", "gnome-shell", "firefox", "rigel", "fah-client", "game.exe"};
  for (int i = 0; i < 6; ++i) {
    out += "    0    " + std::to_string(1000 + i) + "     G     " + std::to_string(i * 7) +
           "      1      -      -      -      -    " + std::to_string(i * 300) + "   " + names[i] + " \n";
  }
  return out;
}

// Reading a sample and deciding on it, with the process tree listed.
void BM_ReadSample(benchmark::State& state) {
  const std::string out = sample();
  ownerwatch::Thresholds t;
  for (auto _ : state) {
    auto procs = ownerwatch::ParsePmon(out);
    auto own = ownerwatch::OwnProcesses();
    benchmark::DoNotOptimize(ownerwatch::Foreign(procs, own, t));
  }
}
BENCHMARK(BM_ReadSample);

// The same with the child started and read back: cat stands in for
// nvidia-smi, so this is the worker's own side of one sample.
void BM_SampleWithStandIn(benchmark::State& state) {
  const std::string path = "/tmp/zent-ownerwatch-bench.txt";
  std::ofstream(path) << sample();
  ownerwatch::Thresholds t;
  for (auto _ : state) {
    auto out = gpu::ExecRun(Background(), "/bin/cat", {path});
    auto procs = ownerwatch::ParsePmon(out ? *out : "");
    benchmark::DoNotOptimize(ownerwatch::Foreign(procs, ownerwatch::OwnProcesses(), t));
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_SampleWithStandIn);

}  // namespace
