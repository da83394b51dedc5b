// zent-release: what whoever publishes the worker's releases needs, with
// the worker's own signing and checking code.
//
//   zent-release key KEYFILE                 makes a new release key (never replaces one)
//   zent-release address KEYFILE             prints the key's address: the deployment's release_key
//   zent-release sign KEYFILE MANIFEST       checks MANIFEST as the worker reads it, writes MANIFEST.sig;
//                                            warns when MANIFEST names no "expires" time
//   zent-release verify ADDRESS MANIFEST     checks MANIFEST.sig against the address
//
// Exit code 0 on success, 1 after printing the error, 2 for a wrong command.
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "signer/signer.h"
#include "update/update.h"

namespace {

using namespace zent;

constexpr const char* kUsage =
    "usage: zent-release key KEYFILE\n"
    "       zent-release address KEYFILE\n"
    "       zent-release sign KEYFILE MANIFEST\n"
    "       zent-release verify ADDRESS MANIFEST\n";

// A manifest is a few hundred bytes; the worker reads at most 64 KiB of it.
constexpr int64_t kManifestMaxBytes = 64 << 10;

Result<std::string> readManifest(const std::string& path, update::Manifest* out = nullptr) {
  auto bytes = ReadFileLimited(PathFromUTF8(path), kManifestMaxBytes);
  if (!bytes) return bytes;
  auto m = update::ParseManifest(*bytes);
  if (!m) return Fail(m.error());
  if (out != nullptr) *out = std::move(*m);
  return bytes;
}

Error sign(const std::string& keyPath, const std::string& manifestPath) {
  auto key = signer::Load(PathFromUTF8(keyPath));
  if (!key) return key.error();
  update::Manifest m;
  auto bytes = readManifest(manifestPath, &m);
  if (!bytes) return bytes.error();
  if (m.Expires == 0) {
    // Signed without an end, this manifest stays good for every worker that
    // has not yet seen a newer one: a copy kept by a hostile mirror can hold
    // them on this release for as long as it serves it.
    log::Err(fmt::format("zent-release: warning: {} names no \"expires\" time; a copy of it stays acceptable until "
                         "a newer manifest is seen\n",
                         manifestPath));
  }
  auto sig = key->SignText(*bytes);
  if (!sig) return sig.error();
  if (Error err = WriteFileAtomically(PathFromUTF8(manifestPath + ".sig"), *sig + "\n")) return err;
  log::Out(fmt::format("signed {} with {}\n", manifestPath, key->AddressHex()));
  return {};
}

Error verify(const std::string& address, const std::string& manifestPath) {
  auto bytes = readManifest(manifestPath);
  if (!bytes) return bytes.error();
  auto sig = ReadFileLimited(PathFromUTF8(manifestPath + ".sig"), 1 << 10);
  if (!sig) return sig.error();
  if (Error err = update::VerifySignature(*bytes, *sig, address)) return err;
  log::Out(fmt::format("{} is signed by {}\n", manifestPath, address));
  return {};
}

Error address(const std::string& keyPath) {
  auto key = signer::Load(PathFromUTF8(keyPath));
  if (!key) return key.error();
  log::Out(key->AddressHex() + "\n");
  return {};
}

Error newKey(const std::string& keyPath) {
  if (Error err = signer::SaveNew(PathFromUTF8(keyPath))) return err;
  return address(keyPath);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Error err;
  if (args.size() == 2 && args[0] == "key") {
    err = newKey(args[1]);
  } else if (args.size() == 2 && args[0] == "address") {
    err = address(args[1]);
  } else if (args.size() == 3 && args[0] == "sign") {
    err = sign(args[1], args[2]);
  } else if (args.size() == 3 && args[0] == "verify") {
    err = verify(args[1], args[2]);
  } else {
    log::Err(kUsage);
    return 2;
  }
  if (!err) return 0;
  log::Err(fmt::format("zent-release: {}\n", err));
  return 1;
}
