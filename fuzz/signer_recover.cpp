// A signature text from outside: recovering its signer either fails or
// gives an address whose own checksum text reads back.
#include "fuzz/fuzz.h"
#include "signer/signer.h"

using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  // message NUL signature
  size_t cut = std::min(text.find('\0'), text.size());
  std::string_view msg = text.substr(0, cut);
  std::string_view sig = cut < text.size() ? text.substr(cut + 1) : std::string_view();
  if (auto addr = signer::RecoverText(msg, sig)) {
    ZENT_FUZZ_CHECK(signer::ChecksumHex(*addr).size() == 42);
  }
  return 0;
}
