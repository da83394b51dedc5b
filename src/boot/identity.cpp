// Where the worker key lives when no flag or variable names it: one file per
// user in the identity directory, which reinstalls and moved program folders
// never touch. Keys that older versions kept elsewhere are copied there once.
#include "base/files.h"
#include "base/text.h"
#include "boot/boot.h"
#include "securefile/securefile.h"
#include "signer/signer.h"

namespace zent::boot::detail {

namespace fs = std::filesystem;

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb, eq;
  const fs::path pa = PathFromUTF8(a), pb = PathFromUTF8(b);
  bool statusA = fs::status(pa, ea).type() != fs::file_type::none;
  bool statusB = fs::status(pb, eb).type() != fs::file_type::none;
  if (statusA && statusB && !ea && !eb) {
    bool same = fs::equivalent(pa, pb, eq);
    if (!eq) return same;
  }
  return clean(a) == clean(b);
}

bool sameAddress(const std::string& a, const std::string& b) {
  auto ka = signer::Load(PathFromUTF8(a));
  auto kb = signer::Load(PathFromUTF8(b));
  return ka && kb && ka->Address() == kb->Address();
}

Error copyKey(const std::string& src, const std::string& dest) {
  const fs::path from = PathFromUTF8(src), to = PathFromUTF8(dest);
  auto key = signer::Load(from);
  if (!key) return key.error();
  auto raw = ReadFileLimited(from, signer::kMaxKeyFileBytes);
  if (!raw) return raw.error();
  if (Error err = MkdirAll(to.parent_path(), fs::perms::owner_all)) return err;
  if (Error err = securefile::WriteSecret(to, *raw)) return err;
  auto copied = signer::Load(to);
  if (copied && copied->Address() == key->Address()) return {};
  std::error_code ec;
  fs::remove(to, ec);
  if (!copied) return copied.error();
  return Error::New("migrated key address mismatch");
}

zent::Result<Identity> pickIdentity(const std::string& configPath, const std::string& fileKey, bool configExists,
                                    std::string_view cardFolder) {
  std::vector<std::string> candidates;
  std::string configured(TrimSpace(fileKey));
  if (!configured.empty()) candidates.push_back(configured);
  fs::path configDir = PathFromUTF8(configPath).parent_path();
  candidates.push_back(clean(configDir / "worker.key"));
  if (auto exeDir = stableExeDir(); exeDir && cardFolder.empty()) {
    candidates.push_back(clean(PathFromUTF8(*exeDir) / "worker.key"));
  }

  std::string found;
  for (const auto& c : candidates) {
    auto exists = fileExists(c);
    if (!exists) return Fail(exists.error());
    if (*exists) {
      found = c;
      break;
    }
  }

  auto idDir = IdentityDir(cardFolder);
  if (idDir) {
    std::string persistent = clean(PathFromUTF8(*idDir) / "worker.key");
    auto exists = fileExists(persistent);
    if (!exists) return Fail(exists.error());
    if (*exists) {
      Identity id{.KeyPath = persistent};
      if (!found.empty() && !sameFile(found, persistent) && !sameAddress(found, persistent)) id.Ignored = found;
      return id;
    }
    if (!found.empty()) {
      if (sameFile(found, persistent)) return Identity{.KeyPath = persistent};
      if (Error err = copyKey(found, persistent)) {
        return Identity{.KeyPath = found, .MigrationError = err.Message()};
      }
      return Identity{.KeyPath = persistent, .MigratedFrom = found};
    }
  } else if (!found.empty()) {
    return Identity{.KeyPath = found};
  }

  if (configExists && !configured.empty()) {
    return Fail(Errorf("private key {} does not exist; left existing config {} unchanged", configured, configPath));
  }
  if (idDir && !MkdirAll(PathFromUTF8(*idDir), fs::perms::owner_all) && writable(*idDir)) {
    return Identity{.KeyPath = clean(PathFromUTF8(*idDir) / "worker.key"), .Create = true};
  }
  return Identity{.KeyPath = clean(configDir / "worker.key"), .Create = true};
}

}  // namespace zent::boot::detail
