#include "worker/jobs.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "configstore/store.h"
#include "worker/worker.h"

namespace zent::worker {

using namespace std::chrono_literals;

namespace {

// One polled job: run it with the idle providers held off, record it, and
// submit its result when it succeeded. Whether it ran to a result.
bool runOne(const Context& ctx, client::Client& api, const executor::Executor& exec, timeshare::TimeShare& share,
            const fah::Session& fold, std::atomic<bool>& executing, const client::Job& job,
            const JobEvents& events) {
  auto start = Clock::now();
  if (events.started) events.started(job);
  fold.HoldPaid();
  executing = true;
  if (events.busyChanged) events.busyChanged();
  share.LogJob("job_start", job.ID, 0);
  Result<std::string> result = exec.RunJob(ctx, job);
  executing = false;
  if (events.busyChanged) events.busyChanged();
  fold.ReleasePaid();
  double duration = std::chrono::duration<double>(Clock::now() - start).count();
  if (events.ended) events.ended(job, result.has_value(), duration);
  if (!result) {
    share.LogJob("job_error", job.ID, duration);
    log::Printf("execute job {}: {}", job.ID, result.error());
    return false;
  }
  share.LogJob("job_finish", job.ID, duration);
  if (Error err = api.SubmitResult(ctx, job.ID, *result)) log::Printf("submit job {}: {}", job.ID, err);
  return true;
}

}  // namespace

void runJobs(const Context& ctx, client::Client& api, const executor::Executor& exec, timeshare::TimeShare& share,
             const fah::Session& fold, Duration pollEvery, std::atomic<bool>& executing,
             const std::function<bool()>& ready, const JobEvents& events, Duration failedWaitMost) {
  // Failed jobs in a row: each waits twice as long as the one before.
  int failedInARow = 0;
  while (!ctx.Done()) {
    fold.SetPlatformSlot(share.InPlatformSlot());
    const uint64_t seen = events.readyChanged ? events.readyChanged->Seen() : 0;
    if (!ready()) {
      if (!(events.readyChanged ? events.readyChanged->Wait(ctx, seen) : ctx.Sleep(1s))) return;
      continue;
    }
    // The slot may have changed since; only a platform slot asks for work.
    // An owner slot lasts minutes: wait for its end rather than look again
    // every second.
    if (!share.InPlatformSlot()) {
      if (!share.WaitPlatformSlot(ctx)) return;
      continue;
    }
    auto polled = api.PollJob(ctx);
    if (!polled) {
      log::Printf("poll job: {}", polled.error());
    } else if (polled->has_value()) {
      const bool ran = runOne(ctx, api, exec, share, fold, executing, **polled, events);
      // What the job's run, output and submission used is free again; the
      // idle worker should not hold it until the next job.
      ReturnFreedMemory();
      // After a success the next poll follows at once, so a queue drains
      // back to back. A job that fails may fail again the moment it comes
      // back (a type nobody here runs, a broken payload): a coordinator
      // that hands such jobs out must not keep the worker in a tight loop.
      failedInARow = ran ? 0 : failedInARow + 1;
      if (failedInARow == 0) continue;
      if (!ctx.Sleep(failedJobWait(pollEvery, failedInARow, failedWaitMost))) return;
      continue;
    }
    if (!ctx.Sleep(pollEvery)) return;
  }
}

Duration failedJobWait(Duration pollEvery, int failedInARow, Duration most) {
  Duration wait = std::max<Duration>(pollEvery, Duration::zero());
  for (int i = 1; i < failedInARow && wait < most; ++i) wait = MulSat(2, wait);
  return std::min(wait, most);
}

Duration envSeconds(std::string_view name, Duration fallback) {
  auto v = config::LookupEnv(name);
  if (!v) return fallback;
  auto n = config::ParseInt64(TrimSpace(*v));
  return n && *n > 0 ? MulSat(*n, std::chrono::seconds(1)) : fallback;
}

Duration benchmarkLength() { return envSeconds("ZENT_BENCHMARK_SECONDS", kBenchmarkLength); }

void runBenchmark(const Context& ctx, const config::Config& cfg, client::Client& api,
                  const benchmark::Benchmark& bench, const fah::Session& fold, std::atomic<bool>& executing,
                  Duration length, const std::function<void()>& busyChanged) {
  auto caps = capabilities(cfg);
  // Without a configured model there is nothing to measure, even where jobs
  // may name their own.
  if (cfg.ModelPath.empty() || std::find(caps.begin(), caps.end(), "llama_cpp") == caps.end()) {
    log::Print("benchmark skipped: llama model not configured (capability not advertised)");
    return;
  }
  log::Printf("running {} benchmark", FormatDuration(length));
  fold.HoldPaid();
  executing = true;
  if (busyChanged) busyChanged();
  auto result = bench.Run(ctx, length);
  executing = false;
  if (busyChanged) busyChanged();
  fold.ReleasePaid();
  if (!result) {
    log::Printf("benchmark skipped: {}", result.error());
    return;
  }
  if (Error err = api.ReportBenchmark(ctx, *result)) {
    log::Printf("report benchmark: {}", err);
    return;
  }
  log::Printf("benchmark score {:.4f} tokens/s", result->Score);
}

}  // namespace zent::worker
