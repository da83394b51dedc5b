#include "benchmark/benchmark.h"

#include <charconv>
#include <chrono>
#include <limits>

#include <re2/re2.h>

#include "digest/digest.h"

namespace zent::benchmark {

namespace {

// llama.cpp's timing line for the generated tokens, in both of its forms:
//   llama_print_timings:        eval time =  1234.56 ms /    31 runs   (...)
//   llama_perf_context_print:        eval time = 1234.56 ms / 31 tokens (...)
const RE2& evalTokens() {
  static const RE2 re(R"(eval time =.*?/\s*(\d+)\s+(?:runs|tokens))");
  return re;
}

// Counts come from another program's output; a sum past the largest count
// stays there instead of wrapping.
int64_t addCount(int64_t total, int64_t n) {
  int64_t sum;
  return __builtin_add_overflow(total, n, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

}  // namespace

int64_t generatedTokens(std::string_view stderrText) {
  const RE2& re = evalTokens();
  int64_t total = 0;
  size_t start = 0;
  while (start <= stderrText.size()) {
    size_t end = stderrText.find('\n', start);
    if (end == std::string_view::npos) end = stderrText.size();
    std::string_view line = stderrText.substr(start, end - start);
    start = end + 1;
    if (line.find("prompt eval") != std::string_view::npos) continue;
    re2::StringPiece digits;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &digits)) continue;
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) total = addCount(total, n);
  }
  return total;
}

Result<client::BenchmarkResult> Benchmark::Run(const Context& ctx, Duration duration) const {
  if (duration <= Duration::zero()) return Fail(Error::New("benchmark duration must be positive"));
  auto start = Clock::now();
  auto deadline = start + duration;
  int64_t iterations = 0, totalTokens = 0;
  std::string firstHash;
  while (Clock::now() < deadline) {
    if (ctx.Done()) return Fail(ctx.Err());
    executor::Generation g = exec_.RunLlamaIteration(ctx, kPrompt, benchSeed, benchNPredict);
    if (g.error) return Fail(Wrapf(g.error, "benchmark iteration: {}", g.error));
    if (iterations == 0) firstHash = digest::Sha256Hex(g.out);
    int64_t n = generatedTokens(g.err);
    ++iterations;
    totalTokens = addCount(totalTokens, n > 0 ? n : benchNPredict);
  }
  if (iterations == 0) return Fail(Error::New("benchmark produced no output"));
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (elapsed <= 0) elapsed = std::chrono::duration<double>(duration).count();
  return client::BenchmarkResult{.Score = double(totalTokens) / elapsed, .Hash = firstHash};
}

}  // namespace zent::benchmark
