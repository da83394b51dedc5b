// Paid work inside the worker: the job loop that polls, runs and submits
// jobs in platform slots, and the start-up benchmark. Both hold the idle
// providers off the GPU through the preemption session while their program
// runs, and raise `executing` so that heartbeats say "busy".
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/changes.h"
#include "base/context.h"
#include "benchmark/benchmark.h"
#include "client/client.h"
#include "config/config.h"
#include "executor/executor.h"
#include "fah/session.h"
#include "timeshare/timeshare.h"

namespace zent::worker {

// What the job loop tells the status board: a job began, a job ended
// (succeeded or failed, after how many seconds), `executing` changed; and
// what it waits on while it may not poll. Each may be absent.
struct JobEvents {
  std::function<void(const client::Job&)> started;
  std::function<void(const client::Job&, bool ok, double seconds)> ended;
  std::function<void()> busyChanged;
  // Raised whenever what `ready()` reads changes: the loop waits on it
  // rather than asking again every second.
  std::shared_ptr<Changes> readyChanged;
};

// The longest wait after failed jobs in a row.
inline constexpr Duration kFailedJobWaitMost = std::chrono::minutes(5);

// The job loop, until `ctx` ends. In a platform slot, once `ready()` says
// the coordinator accepted the worker, it polls every `pollEvery` while no
// job comes and drains queued jobs back to back; a failed job is logged and
// recorded in the time-share log but never submitted, and the next poll
// waits failedJobWait. Otherwise it waits for `events.readyChanged` (or
// checks again every second without it). `fold` hears
// the slot kind on every pass; the absent session is allowed.
void runJobs(const Context& ctx, client::Client& api, const executor::Executor& exec, timeshare::TimeShare& share,
             const fah::Session& fold, Duration pollEvery, std::atomic<bool>& executing,
             const std::function<bool()>& ready, const JobEvents& events = {},
             Duration failedWaitMost = kFailedJobWaitMost);

// The wait before the poll that follows `failedInARow` (1 and up) failed
// jobs: the poll interval, doubled for each failure after the first, and
// never longer than `most`.
Duration failedJobWait(Duration pollEvery, int failedInARow, Duration most);

// The benchmark's length.
inline constexpr Duration kBenchmarkLength = std::chrono::seconds(30);

// A whole number of seconds above 0 from the environment variable `name`,
// else `fallback`: how the end-to-end tests shorten the worker's long waits.
Duration envSeconds(std::string_view name, Duration fallback);

// kBenchmarkLength, unless ZENT_BENCHMARK_SECONDS holds a whole number of
// seconds above 0: the end-to-end tests shorten the benchmark with it
// rather than wait through the real one.
Duration benchmarkLength();

// The benchmark of `length` and its report, when this worker offers
// "llama_cpp"; logs why when it does not or when the measurement fails.
// `busyChanged` hears each change of `executing`.
void runBenchmark(const Context& ctx, const config::Config& cfg, client::Client& api,
                  const benchmark::Benchmark& bench, const fah::Session& fold, std::atomic<bool>& executing,
                  Duration length = kBenchmarkLength, const std::function<void()>& busyChanged = {});

}  // namespace zent::worker
