// The miner package's tar reader reached directly: the unpacker also takes
// a tar that is not compressed, so these inputs reach the tar headers (long
// names, pax records, links, devices, sizes) without first having to be a
// valid gzip stream. Nothing may appear outside the target, nothing inside
// it may be a link or a device.
#include "fuzz/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = zent::fuzz::Text(data, size);
  if (bytes.starts_with("\x1f\x8b")) return 0;  // the gzip target's ground
  zent::fuzz::UnpackMiner(zent::fuzz::MinerArchive::TarGz, bytes);
  return 0;
}
