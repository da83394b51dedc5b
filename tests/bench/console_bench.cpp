// The cost of one log line with its flush to disk: the size query, the
// write and the flush that every line of the worker's log pays.
// Writes its files in the current directory (run it on the disk the log
// lives on; a tmpfs makes the flush free).
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gbench/benchmark.h>

#include "base/log.h"
#include "console/console.h"

namespace {

namespace fs = std::filesystem;

const std::string kLine =
    "2026/12/16 06:15:52 heartbeat ok state=mining / 心跳正常 狀態=挖礦 gpu=NVIDIA GeForce RTX 4090\n";

struct Scratch {
  Scratch() : dir(fs::current_path() / ("console-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
};

// One line through the log file alone (no copy to standard error).
void BM_LogFileLine(benchmark::State& state) {
  Scratch scratch;
  auto f = zent::console::openLog((scratch.dir / "worker.log").string(), nullptr,
                                  zent::console::logMaxBytes, zent::console::logKeep);
  if (!f) {
    state.SkipWithError(f.error().Message().c_str());
    return;
  }
  for (auto _ : state) (*f)->Write(kLine);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_LogFileLine)->UseRealTime();

// The same line through log::Printf: formatting, timestamp and the file.
void BM_LogPrintf(benchmark::State& state) {
  Scratch scratch;
  auto f = zent::console::openLog((scratch.dir / "worker.log").string(), nullptr,
                                  zent::console::logMaxBytes, zent::console::logKeep);
  if (!f) {
    state.SkipWithError(f.error().Message().c_str());
    return;
  }
  auto old = zent::log::SetSink(*f);
  int n = 0;
  for (auto _ : state) zent::log::Printf("heartbeat ok state={} / 心跳正常 n={}", "mining", ++n);
  zent::log::SetSink(old);
}
BENCHMARK(BM_LogPrintf)->UseRealTime();

}  // namespace
