// The deployment record: every value that differs between the public ZENT
// network, a private network and a test bed. The mirror bases, the hosts a
// download may be redirected to, an extra trusted CA, the pinned artefacts,
// the ledger contract, the chain ID and the web pages the worker points at.
//
// The built-in values live in builtin.cpp and nowhere else. The optional
// `network:` section of config.yaml overrides them key by key (each key
// replaces only its own value); an unknown key anywhere in that section stops
// start-up, so a misspelt pin can never fall back silently to another one.
// The first-start template does not write the section.
//
// Where the modules find it: config::Load fills `config::Config::Network`,
// and run hands the completed Config (or the piece a module needs) on. No
// module reads the built-in values directly; tests build a Network of their
// own (Builtin() with fields replaced) and pass it in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configstore/store.h"

namespace zent::deploy {

// One pinned release archive: where its maker publishes it and the SHA-256
// it must have (64 lower-case hexadecimal digits). A value the deployment
// does not know stays empty; the installers refuse an empty pin with their
// own messages, so nothing is ever downloaded unverified.
struct Pin {
  std::string URL;
  std::string SHA256;
};

// The two builds of one artefact.
struct PinPair {
  Pin Windows;
  Pin Linux;

  // The pin for an operating-system name: "windows" (also for an empty
  // name) or "linux"; nullptr for any other name.
  const Pin* For(std::string_view goos) const;
};

struct Artifacts {
  PinPair MinerPackage;  // the ZENT miner package archive
  PinPair Rigel;         // the Rigel GPU miner archive
  PinPair FAHClient;     // the Folding@home client archive
};

struct Network {
  // Exactly two HTTPS bases, each ending in "/downloads": mirror 1 (the
  // maker's own web host), then mirror 2. Checksum lists and files are found
  // below them as <base>/<dir>/SHA256SUMS and <base>/<dir>/<file>.
  std::vector<std::string> Mirrors;
  // The host names (lower case, no port) a download may be redirected to,
  // besides the host it started on.
  std::vector<std::string> DownloadHosts;
  // A PEM file of certificates trusted in addition to the system's store by
  // every HTTPS client of the worker; empty for none.
  std::string CAFile;
  // The earnings page the tray opens.
  std::string EarningsURL;
  // The Folding@home page where a team is created, named in the hint shown
  // when no team is configured.
  std::string FAHTeamPage;
  // The ledger contract on the ZENT chain, "0x" and 40 hexadecimal digits;
  // empty while the deployment does not know it.
  std::string LedgerContract;
  // The chain ID signed into transactions; 0 while unknown.
  int64_t ChainID = 0;
  Artifacts Pins;
  // The address ("0x" and 40 hexadecimal digits) of the key that signs the
  // worker's release manifests; empty, and the worker never updates itself.
  std::string ReleaseKey;
  // The release manifest's path below each mirror base, such as
  // "zent-gpu-worker/manifest.json"; its signature is <path>.sig and the
  // release's SHA256SUMS and artefacts sit in the same directory.
  std::string ReleaseManifest;

  // The host (with any port) of mirror `i` (0 or 1), for the texts that name
  // the mirrors; empty when there is no such mirror.
  std::string MirrorHost(size_t i) const;
};

// The built-in deployment: the public ZENT network.
Network Builtin();

// Builtin() with the `network:` section of `store` applied. Errors name the
// key: `network: unknown key "network.artifacts.rigel.linx"`,
// "network.mirrors: want exactly two mirror bases, got 1", and the like.
Result<Network> Load(const config::Store& store);

// The operating-system name whose artefacts this build asks for: "linux" on
// Linux, "windows" on Windows.
std::string_view HostOS();

}  // namespace zent::deploy
