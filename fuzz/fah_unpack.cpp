// The Folding@home client archive as the network might deliver it: any
// bytes read as a bzip2 tar. Only the client program may come out, at the
// one path asked for, as a regular file; nothing else may appear beside it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "fah/install.h"
#include "fuzz/fuzz.h"

namespace fs = std::filesystem;
using namespace zent;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zent-fah-unpack-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    std::atexit([] { fs::remove_all(scratch()); });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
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
