// What the unpack targets share: an archive handed to one of the installers'
// unpackers inside this process's scratch directory, and the check that the
// archive, whatever it said, left nothing outside the target and nothing in
// it but regular files and directories.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fah/install.h"
#include "fuzz/fuzz.h"
#include "mining/internal.h"

namespace zent::fuzz {

// The Folding@home client archive: only the client program may come out, at
// the one path asked for, as a regular file; nothing else may appear beside
// it.
inline void UnpackFAH(std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path& dir = ScratchDir();
  const fs::path dest = dir / "fah-client";
  std::istringstream in{std::string(bytes)};
  Error err = fah::unpackBz2(Background(), in, dest.string());
  for (const auto& e : fs::directory_iterator(dir)) {
    ZENT_FUZZ_CHECK(e.path() == dest);
    ZENT_FUZZ_CHECK(fs::is_regular_file(e.symlink_status()));
  }
  ZENT_FUZZ_CHECK(err || fs::exists(dest));
  fs::remove_all(dest);
}

enum class MinerArchive { TarGz, Zip };

// The miner package: scratch/archive and scratch/target/ and nothing else
// afterwards, the start script (when found) below the target, and only
// regular files and directories in it.
inline void UnpackMiner(MinerArchive kind, std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path& dir = ScratchDir();
  const fs::path archive = dir / "archive";
  const fs::path target = dir / "target";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  fs::create_directories(target);
  auto script = kind == MinerArchive::Zip ? mining::unpackZip(Background(), archive, target, "start-mining.bat")
                                          : mining::unpackTarGz(Background(), archive, target, "start-mining.bat");
  if (script) {
    auto rel = script->lexically_normal().lexically_relative(target);
    ZENT_FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
    ZENT_FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*script)));
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    ZENT_FUZZ_CHECK(e.path() == archive || e.path() == target);
  }
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    auto st = e.symlink_status();
    ZENT_FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
  }
  fs::remove_all(target);
}

}  // namespace zent::fuzz
