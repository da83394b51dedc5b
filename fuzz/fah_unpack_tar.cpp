// The Folding@home client archive's tar reader reached directly: the
// unpacker also takes a tar that is not compressed, and these inputs skip
// the bzip2 stream (whose block checksum stops nearly every mutated input
// before a tar header is read). Same rule as for the compressed archive:
// only the client program may come out, at the path asked for.
#include "fuzz/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = zent::fuzz::Text(data, size);
  if (bytes.starts_with("BZh")) return 0;  // the bzip2 target's ground
  zent::fuzz::UnpackFAH(bytes);
  return 0;
}
