#include "support/idlework.h"

#include <fmt/format.h>

#include <vector>

#include "digest/digest.h"
#include "fah/install.h"
#include "support/archives.h"
#include "support/child.h"

namespace zent::testing {

namespace {

std::string pack(const std::filesystem::path& path, ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  WriteArchive(path, format, entries);
  return ReadFile(path);
}

}  // namespace

IdleWorkMirror::IdleWorkMirror() {
  if (!mirror_.Started()) return;
  std::string release = pack(scratch_ / "release.tar.bz2", ArchiveFormat::TarBz2,
                             {{.name = "fah-client_8.5.6-64bit-release/fah-client",
                               .content = ReadFile(HelperPath("fah_substitute")),
                               .mode = 0755}});
  mirror_.PutWithSums("downloads/fah", {{fah::Artifact{.Version = "8.5.6", .GOOS = "linux"}.MirrorName(), release}});
  fahSHA = digest::Sha256Hex(release);

  // The miner package: its start script runs the bundled Rigel and waits
  // for it.
  PutMinerPackage("./miner/rigel-1.23.2-linux/rigel logs/rigel.log &\nwait\n");
}

void IdleWorkMirror::PutMinerPackage(const std::string& body) {
  std::string package = pack(scratch_ / "package.tar.gz", ArchiveFormat::TarGz,
                             {{.name = "zent-miner/", .kind = ArchiveEntry::Dir, .mode = 0755},
                              {.name = "zent-miner/start-mining.sh",
                               .content = "#!/bin/sh\necho $$ > logs/sh.pid\n" + body,
                               .mode = 0644}});
  std::string rigel = pack(scratch_ / "rigel.tar.gz", ArchiveFormat::TarGz,
                           {{.name = "rigel-1.23.2-linux/rigel",
                             .content = ReadFile(HelperPath("minerproc_rigel")),
                             .mode = 0755}});
  mirror_.PutWithSums("downloads/shard0", {{kPackage, package}, {kRigel, rigel}});
  packageSHA = digest::Sha256Hex(package);
  rigelSHA = digest::Sha256Hex(rigel);
}

std::string IdleWorkMirror::NetworkSection() const {
  return fmt::format(
      "network:\n  mirrors: [{}/downloads, {}/downloads]\n  download_hosts: [localhost, mirror2.localhost]\n"
      "  ca_file: {}\n  artifacts:\n"
      "    fah_client:\n      linux:\n        sha256: {}\n"
      "    miner_package:\n      linux:\n        url: {}/official/{}\n        sha256: {}\n"
      "    rigel:\n      linux:\n        url: {}/official/{}\n        sha256: {}\n",
      mirror_.Base(), mirror_.BaseFor("mirror2.localhost"), mirror_.CAFile(), fahSHA, mirror_.Base(), kPackage,
      packageSHA, mirror_.Base(), kRigel, rigelSHA);
}

}  // namespace zent::testing
