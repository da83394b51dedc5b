// The miner package's archives as the network might deliver them: any
// bytes, read as gzip/bzip2 tar or as zip, unpacked into a scratch
// directory. Whatever the archive says, nothing may appear outside the
// target, and nothing inside it may be a link or a device. The first byte
// chooses the reader.
#include "fuzz/unpack.h"

using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::UnpackMiner((data[0] & 1) ? fuzz::MinerArchive::Zip : fuzz::MinerArchive::TarGz, fuzz::Text(data + 1, size - 1));
  return 0;
}
