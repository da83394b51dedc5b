// The Folding@home client archive as the network might deliver it: any
// bytes read as a bzip2 tar. Only the client program may come out, at the
// one path asked for, as a regular file; nothing else may appear beside it.
#include "fuzz/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zent::fuzz::UnpackFAH(zent::fuzz::Text(data, size));
  return 0;
}
