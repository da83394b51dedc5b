// The miner package's zip reader on its own: local and central headers,
// extra fields and Unix modes as a stranger might write them. Nothing may
// appear outside the target, nothing inside it may be a link or a device.
#include "fuzz/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zent::fuzz::UnpackMiner(zent::fuzz::MinerArchive::Zip, zent::fuzz::Text(data, size));
  return 0;
}
