// A mirror's SHA256SUMS list: any text gives a list or an error, and every
// digest in a list is 64 lower-case hexadecimal digits for a named file.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "mirror/mirror.h"

using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sums = mirror::ParseSums(fuzz::Text(data, size));
  if (!sums) return 0;
  for (const auto& [name, digest] : *sums) {
    ZENT_FUZZ_CHECK(!name.empty());
    ZENT_FUZZ_CHECK(digest.size() == 64);
    ZENT_FUZZ_CHECK(std::all_of(digest.begin(), digest.end(),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  }
  return 0;
}
