// Pasted key and address text: whatever is accepted comes out in its one
// canonical form, which is accepted again unchanged.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "textnorm/textnorm.h"

using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)textnorm::NFKC(text);
  if (auto key = textnorm::KeyHex(text)) {
    ZENT_FUZZ_CHECK(key->size() == 64);
    ZENT_FUZZ_CHECK(std::all_of(key->begin(), key->end(),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    ZENT_FUZZ_CHECK(textnorm::KeyHex(*key) == *key);
  }
  if (auto addr = textnorm::Address(text)) {
    ZENT_FUZZ_CHECK(addr->size() == 42 && addr->starts_with("0x"));
    ZENT_FUZZ_CHECK(textnorm::detail::isHex(std::string_view(*addr).substr(2)));
    ZENT_FUZZ_CHECK(textnorm::Address(*addr) == *addr);
    ZENT_FUZZ_CHECK(textnorm::ChecksumCase(std::string_view(*addr).substr(2)) == *addr);
  }
  return 0;
}
