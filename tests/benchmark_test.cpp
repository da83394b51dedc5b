#include "benchmark/benchmark.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "digest/digest.h"
#include "support/standins.h"
#include "support/support.h"

namespace zent::benchmark {
namespace {

using namespace std::chrono_literals;
using testing::LlamaStandin;
using testing::TempDir;
using testing::WriteFile;

TEST(GeneratedTokensTest, TimingLineForms) {
  struct Case {
    const char* name;
    std::string text;
    int64_t want;
  } cases[] = {
      {"current llama.cpp report", testing::kLlamaTimings, 31},
      {"older report, runs",
       "llama_print_timings:        load time =  1011.62 ms\n"
       "llama_print_timings:      sample time =     5.11 ms /    32 runs   (    0.16 ms per token,  6262.23 tokens "
       "per second)\n"
       "llama_print_timings: prompt eval time =   164.51 ms /    11 tokens (   14.96 ms per token,    66.86 tokens "
       "per second)\n"
       "llama_print_timings:        eval time =  1406.08 ms /    29 runs   (   45.36 ms per token,    22.05 tokens "
       "per second)\n"
       "llama_print_timings:       total time =  1600.24 ms /    40 tokens\n",
       29},
      {"tokens form", "llama_perf_context_print:        eval time =     812.00 ms /    24 tokens (   33.83 ms per token)\n",
       24},
      {"prompt evaluation alone", "prompt eval time = 95.12 ms / 5 tokens (19.02 ms per token)\n", 0},
      {"prompt 5 and eval 31", "prompt eval time = 95.12 ms / 5 tokens\neval time = 1234.56 ms / 31 runs\n", 31},
      {"two generations add up", "eval time = 1.0 ms / 31 runs\neval time = 2.0 ms / 7 tokens", 38},
      {"CRLF lines", "eval time = 1.0 ms /\t12 runs\r\n", 12},
      {"no timing", "main: build = 4600\nsystem_info: n_threads = 8\n", 0},
      {"empty", "", 0},
      {"no count", "eval time = 1234.56 ms / runs\n", 0},
      {"count too large", "eval time = 1 ms / 99999999999999999999999 runs\n", 0},
      // A sum past the largest count stays there instead of wrapping negative.
      {"sum too large", "eval time = 1 ms / 9223372036854775807 runs\neval time = 1 ms / 1 runs\n",
       std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generatedTokens(c.text), c.want);
  }
}

class BenchmarkRunTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LlamaStandin llama{tmp / "llama"};
  executor::Executor exec{llama.program().string(), llama.model().string(), "", "."};
  Benchmark bench = New(exec);

  // Runs for `d` and checks the score against the generations the stand-in
  // counted at `perGeneration` tokens each: elapsed time is at least `d` and
  // at most the time the call took.
  void ExpectScore(Duration d, int64_t perGeneration) {
    auto before = Clock::now();
    auto result = bench.Run(Background(), d);
    double wall = std::chrono::duration<double>(Clock::now() - before).count();
    ASSERT_TRUE(result) << result.error().Message();
    int calls = llama.Calls();
    ASSERT_GE(calls, 1);
    double tokens = double(calls) * perGeneration;
    EXPECT_LE(result->Score, tokens / std::chrono::duration<double>(d).count());
    EXPECT_GE(result->Score, tokens / wall);
    EXPECT_EQ(result->Hash, digest::Sha256Hex(testing::ReadFile(llama.stdout_file())));
    EXPECT_EQ(llama.LastArgs(), executor::LlamaArgs(llama.model().string(), kPrompt, 42, 32));
  }
};

TEST_F(BenchmarkRunTest, ScoreFromTheTimingLines) { ExpectScore(300ms, 31); }

TEST_F(BenchmarkRunTest, ThirtyTwoTokensWhenNoneAreReported) {
  WriteFile(llama.stderr_file(), "main: build = 4600 (stand-in)\n");
  ExpectScore(300ms, 32);
}

TEST_F(BenchmarkRunTest, Failures) {
  for (Duration d : {Duration::zero(), Duration(-1s)}) {
    auto result = bench.Run(Background(), d);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "benchmark duration must be positive");
  }
  EXPECT_EQ(llama.Calls(), 0);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto cancelled = bench.Run(ctx, 10s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");

  // A model the program cannot load ends the whole run at the first try.
  executor::Executor broken{llama.program().string(), (tmp / "missing.gguf").string(), "", "."};
  auto result = New(broken).Run(Background(), 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "benchmark iteration: llama-cli: exit status 1");
  EXPECT_EQ(llama.Calls(), 1);
}

}  // namespace
}  // namespace zent::benchmark
