// The miner package's archives as the network might deliver them: any
// bytes, read as gzip/bzip2 tar or as zip, unpacked into a scratch
// directory. Whatever the archive says, nothing may appear outside the
// target, and nothing inside it may be a link or a device. The first byte
// chooses the reader.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "mining/internal.h"

namespace fs = std::filesystem;
using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // scratch/archive, scratch/target/ and nothing else.
  const fs::path& dir = fuzz::ScratchDir();
  const fs::path archive = dir / "archive";
  const fs::path target = dir / "target";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  }
  fs::create_directories(target);
  auto script = (data[0] & 1) ? mining::unpackZip(archive, target, "start-mining.bat")
                              : mining::unpackTarGz(archive, target, "start-mining.bat");
  if (script) {
    auto rel = script->lexically_normal().lexically_relative(target);
    ZENT_FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    ZENT_FUZZ_CHECK(e.path() == archive || e.path() == target);
  }
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    auto st = e.symlink_status();
    ZENT_FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
  }
  fs::remove_all(target);
  return 0;
}
