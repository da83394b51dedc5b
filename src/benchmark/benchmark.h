// The worker's text-generation benchmark: one fixed llama generation
// repeated for a given time through the shared executor. The score is the
// generated tokens per second of wall time, program starts and model loads
// included; the fingerprint is the SHA-256 of the first generation's text,
// so workers with the same model and program report the same hash.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "executor/executor.h"

namespace zent::benchmark {

inline constexpr std::string_view kPrompt = "Benchmark warmup test, fixed input for 30 seconds";
inline constexpr int64_t benchSeed = 42;
// Tokens asked for per generation, and the count assumed when the program's
// standard error reports none.
inline constexpr int64_t benchNPredict = 32;

class Benchmark {
 public:
  // `exec` must outlive the Benchmark.
  explicit Benchmark(const executor::Executor& exec) : exec_(exec) {}

  // Generates until `duration` has passed; the generation running at the
  // deadline is finished, not cut short.
  Result<client::BenchmarkResult> Run(const Context& ctx, Duration duration) const;

 private:
  const executor::Executor& exec_;
};

inline Benchmark New(const executor::Executor& exec) { return Benchmark(exec); }

// The tokens one generation reports on its standard error: the sum of the
// counts on its "eval time = ... / N runs|tokens" lines, the prompt's own
// evaluation line excepted.
int64_t generatedTokens(std::string_view stderrText);

}  // namespace zent::benchmark
