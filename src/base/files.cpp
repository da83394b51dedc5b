#include "base/files.h"

#include <fmt/format.h>

namespace zent {

namespace fs = std::filesystem;

Error MkdirAll(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!ec && fs::is_directory(st)) return {};
  if (!ec && fs::exists(st)) return Errorf("mkdir {}: not a directory", dir.string());
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (!fs::create_directory(dir, ec)) {
    // Another task may have made it meanwhile; that is as good.
    std::error_code again;
    if (fs::is_directory(dir, again)) return {};
    return Errorf("mkdir {}: {}", dir.string(), ec ? ec.message() : "not created");
  }
  // create_directory leaves the default bits with the umask applied; keep
  // only those that `mode` allows too.
  auto made = fs::status(dir, ec);
  if (!ec) fs::permissions(dir, made.permissions() & mode, fs::perm_options::replace, ec);
  return {};
}

}  // namespace zent
