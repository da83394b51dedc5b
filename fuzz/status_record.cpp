// status.json as `-status` reads it: any text is either refused or gives a
// record whose printed lines carry no control character besides their line
// ends, and which writes out and reads back.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "status/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = zent::status::FromJSON(zent::fuzz::Text(data, size));
  if (!record) return 0;
  std::string lines = zent::status::Plain(*record, record->updatedAt);
  ZENT_FUZZ_CHECK(std::ranges::none_of(lines, [](char c) {
    return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
  }));
  ZENT_FUZZ_CHECK(zent::status::FromJSON(zent::status::ToJSON(*record)).has_value());
  return 0;
}
