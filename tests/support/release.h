// Releases of the worker made by the tests: a release key of their own, a
// manifest signed with it (or with another key), and the whole release
// published on a test mirror the way a publisher lays it out.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "digest/digest.h"
#include "signer/signer.h"
#include "support/httpsmirror.h"

namespace zent::testing {

// A key made from a fixed scalar: `n` picks one of many.
inline signer::Signer ReleaseKey(uint8_t n) {
  signer::PrivateKeyBytes k{};
  k.fill(0x11);
  k[31] = n;
  return *signer::FromPrivateKey(k);
}

// The mirror a test program publishes its releases on: started on first
// use (nginx and its CA take a moment), stopped when the program exits.
inline HttpsMirror& ReleaseMirror() {
  static HttpsMirror mirror;
  return mirror;
}

// Where each test release lives below a mirror base.
inline constexpr std::string_view kReleaseDir = "worker-release";
inline const std::string kManifestPath = std::string(kReleaseDir) + "/manifest.json";

// A manifest naming one artefact per system, as a publisher writes it; the
// official addresses lead nowhere, so every byte comes from the mirrors.
inline std::string ManifestText(const std::string& version, const std::string& published,
                                const std::map<std::string, std::pair<std::string, std::string>>& files) {
  std::string artifacts;
  for (const auto& [os, file] : files) {
    const auto& [name, bytes] = file;
    if (!artifacts.empty()) artifacts += ",";
    artifacts += fmt::format(R"("{}":{{"url":"https://127.0.0.1:1/{}","sha256":"{}","size":{}}})", os, name,
                             digest::Sha256Hex(bytes), bytes.size());
  }
  return fmt::format(R"({{"version":"{}","published":"{}","artifacts":{{{}}}}})", version, published, artifacts);
}

// Publishes the manifest signed by `key`, the artefacts and their
// SHA256SUMS below <mirror root>/downloads/kReleaseDir.
inline void PublishRelease(const HttpsMirror& mirror, const std::string& manifest, const signer::Signer& key,
                           const std::map<std::string, std::string>& files) {
  const std::string dir = "downloads/" + std::string(kReleaseDir);
  mirror.PutWithSums(dir, files);
  mirror.Put(dir + "/manifest.json", manifest);
  mirror.Put(dir + "/manifest.json.sig", *key.SignText(manifest) + "\n");
}

}  // namespace zent::testing
