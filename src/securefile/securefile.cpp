#include "securefile/securefile.h"

#include "securefile/internal.h"

namespace zent::securefile {

namespace {

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

Error writeNew(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  auto f = createNew(path, mode);
  if (!f) return f.error();
  Error werr = writeAll(*f, path, data);
  Error cerr = closeFile(*f, path);
  if (werr || cerr) {
    removeQuietly(path);
    return werr ? werr : cerr;
  }
  return {};
}

Error WriteSecret(const std::filesystem::path& path, std::string_view data) {
  if (Error err = writeNew(path, data, 0600)) return err;
  if (Error err = tighten(path)) {
    removeQuietly(path);
    return Wrapf(err, "restrict {}: {}", path.string(), err);
  }
  return {};
}

Error WritePublic(const std::filesystem::path& path, std::string_view data) {
  return writeNew(path, data, 0644);
}

}  // namespace zent::securefile
