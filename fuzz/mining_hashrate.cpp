// Rigel's log as the provider reads its hash rate: any text gives a rate or
// none, never a negative one.
#include "fuzz/fuzz.h"
#include "mining/mining.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rate = zent::mining::ParseHashrate(zent::fuzz::Text(data, size));
  ZENT_FUZZ_CHECK(!rate || *rate >= 0);
  return 0;
}
