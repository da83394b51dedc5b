// llama-cli's standard error as the benchmark reads its token counts: any
// text gives a count, never a negative one.
#include "benchmark/benchmark.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZENT_FUZZ_CHECK(zent::benchmark::generatedTokens(zent::fuzz::Text(data, size)) >= 0);
  return 0;
}
