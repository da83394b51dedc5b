#include "securefile/securefile.h"

#include "base/files.h"
#include "securefile/internal.h"

namespace zent::securefile {

namespace fs = std::filesystem;

Error WriteSecret(const fs::path& path, std::string_view data) {
  // The temporary file is owner-only from its creation and checked before
  // it takes the final name, so the secret is never readable by others
  // under either name.
  return withOwnerOnlySecurity([&](const void* security) {
    return WriteFileAtomically(path, data,
                               WriteOptions{.mode = fs::perms(0600),
                                            .replace = Replace::No,
                                            .beforePublish = [&path](const fs::path& tmp) -> Error {
                                              Error err = tighten(tmp);
                                              if (err) return Wrapf(err, "restrict {}: {}", PathToUTF8(path), err);
                                              return {};
                                            },
                                            .security = security});
  });
}

Error WritePublic(const fs::path& path, std::string_view data) {
  return WriteFileAtomically(path, data, WriteOptions{.mode = fs::perms(0644), .replace = Replace::No, .beforePublish = nullptr});
}

}  // namespace zent::securefile
