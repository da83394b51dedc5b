// The lenient scalar readers and the mining pool setting: every accepted
// text reads back to the same value.
#include <string>

#include "config/config.h"
#include "fuzz/fuzz.h"

using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  if (auto n = config::ParseInt64(text)) {
    ZENT_FUZZ_CHECK(config::ParseInt64(std::to_string(*n)) == *n);
  }
  if (auto b = config::ParseBool(text)) {
    ZENT_FUZZ_CHECK(config::ParseBool(*b ? "true" : "false") == b);
  }
  (void)config::envBool(text);
  if (auto hp = config::detail::splitHostPort(text)) {
    ZENT_FUZZ_CHECK(!hp->Port.empty());
  }
  if (auto pool = config::NormalizePool(text); pool && !pool->empty()) {
    // A pool that was accepted once is accepted again as it now stands.
    auto again = config::NormalizePool(*pool);
    ZENT_FUZZ_CHECK(again && *again == *pool);
  }
  return 0;
}
