// The Folding@home client archive as the network might deliver it: any
// bytes read as a bzip2 tar. Only the client program may come out, at the
// one path asked for, as a regular file; nothing else may appear beside it.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "fah/install.h"
#include "fuzz/fuzz.h"

namespace fs = std::filesystem;
using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = fuzz::ScratchDir();
  const fs::path dest = dir / "fah-client";
  std::istringstream in(std::string(fuzz::Text(data, size)));
  Error err = fah::unpackBz2(in, dest.string());
  for (const auto& e : fs::directory_iterator(dir)) {
    ZENT_FUZZ_CHECK(e.path() == dest);
    ZENT_FUZZ_CHECK(fs::is_regular_file(e.symlink_status()));
  }
  ZENT_FUZZ_CHECK(err || fs::exists(dest));
  fs::remove_all(dest);
  return 0;
}
