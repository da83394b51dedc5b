// The idle providers' outside programs, served the way the real ones are:
// the substitute Folding@home client packed as the pinned client release,
// and a miner package whose start script runs the tests' Rigel, both behind
// an HTTPS mirror on loopback, with the `network:` section of config.yaml
// that pins them. For the end-to-end tests and the soak benchmark, which
// run the real worker with its idle work installed from there.
#pragma once

#include <filesystem>
#include <string>

#include "support/httpsmirror.h"
#include "support/support.h"

namespace zent::testing {

class IdleWorkMirror {
 public:
  static constexpr const char* kPackage = "zent-shard0-gpu-miner-v1.0.3-linux-amd64.tar.gz";
  static constexpr const char* kRigel = "rigel-1.23.2-linux.tar.gz";

  IdleWorkMirror();
  // nginx answered and the archives are in place. When false, Error() says
  // why.
  bool Started() const { return mirror_.Started(); }
  std::string Error() const { return mirror_.Error(); }

  // The `network:` section (at the top level of config.yaml) with both
  // mirrors, the test CA and the pins below.
  std::string NetworkSection() const;

  // Serves a miner package whose start script records its pid and then
  // runs `body`, with the tests' Rigel beside it, and pins both.
  void PutMinerPackage(const std::string& body);

  // The pins NetworkSection writes; a test may spoil one before.
  std::string fahSHA, packageSHA, rigelSHA;

 private:
  TempDir scratch_;
  HttpsMirror mirror_;
};

}  // namespace zent::testing
