// What the GPU watch costs. On NVML one sample a second, 3600 an hour: the
// process lists, the SM shares, the worker's own process tree when the card
// has processes, and the temperature, read from the tests' stand-in NVML
// (which reads its script file on every call, so a real driver's ioctl
// stands in for a file read); cpu_s_per_hour is the CPU time of one sample
// times 3600. On the nvidia-smi fallback one sample every 5 s, 720 an hour;
// the real nvidia-smi's own run comes on top and depends on the driver.
//
//   ZENT_BUILD_DIR=build build/bench/ownerwatch_bench
#include <gbench/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gpu/gpu.h"
#include "ownerwatch/nvml.h"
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

// One NVML sample as the watch takes it once a second: a desktop card with
// a compositor, a browser and a file manager that hold memory and barely
// use the card (the idle worker's case: nothing would count, so the process
// tree is not listed); with the worker's miner busy on it (idle work runs:
// the tree is listed once a minute to know the miner for the worker's own).
void nvmlSample(benchmark::State& state, const std::string& processes) {
  const char* build = std::getenv("ZENT_BUILD_DIR");
  const std::filesystem::path library =
      std::filesystem::path(build ? build : "build") / "tests" / "nvml" / "libnvidia-ml.so.1";
  const std::string script = "/tmp/zent-ownerwatch-bench-nvml.txt";
  std::ofstream(script) << "version 12.535\ntemp 0 64\n" << processes;
  setenv("ZENT_NVML_SCRIPT", script.c_str(), 1);
  auto nvml = ownerwatch::NVML::Open(library.string(), {});
  if (!nvml) {
    state.SkipWithError(nvml.error().Message().c_str());
    return;
  }
  ownerwatch::Thresholds t;
  ownerwatch::detail::OwnList own(ownerwatch::OwnProcesses);
  // The watch's clock: one sample a second.
  Clock::time_point now{};
  for (auto _ : state) {
    auto procs = (*nvml)->Processes();
    if (procs && !procs->empty()) benchmark::DoNotOptimize(own.Foreign(*procs, t, now));
    benchmark::DoNotOptimize((*nvml)->TemperatureC());
    now += std::chrono::seconds(1);
  }
  // CPU seconds per sample times 3600 samples.
  state.counters["cpu_s_per_hour"] =
      benchmark::Counter(1.0 / 3600, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  std::remove(script.c_str());
}

constexpr const char* kDesktop =
    "graphics 0 1421 400\ngraphics 0 1502 180\ngraphics 0 2230 300\nsm 0 1421 2\nsm 0 2230 1\n";

void BM_NVMLSampleIdleDesktop(benchmark::State& state) { nvmlSample(state, kDesktop); }
BENCHMARK(BM_NVMLSampleIdleDesktop);

void BM_NVMLSampleOwnMinerBusy(benchmark::State& state) {
  nvmlSample(state, std::string(kDesktop) + "compute 0 " + std::to_string(ownerwatch::detail::selfPID()) +
                        " 6000\nsm 0 " + std::to_string(ownerwatch::detail::selfPID()) + " 97\n");
}
BENCHMARK(BM_NVMLSampleOwnMinerBusy);

}  // namespace
