#include "base/files.h"

#include <fstream>

#include <fmt/format.h>

namespace zent {

namespace fs = std::filesystem;

Error MkdirAll(const fs::path& dir, fs::perms mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!ec && fs::is_directory(st)) return {};
  if (!ec && fs::exists(st)) return Errorf("mkdir {}: not a directory", dir.string());
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  bool exists = false;
  Error err = detail::makeDir(dir, mode, exists);
  if (!exists) return err;
  // Another task may have made it meanwhile; that is as good.
  if (fs::is_directory(dir, ec)) return {};
  return Errorf("mkdir {}: not a directory", dir.string());
}

Result<std::string> ReadFileLimited(const fs::path& path, int64_t limit) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Fail(Errorf("read {}: is a directory", path.string()));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrnoError("open", path.string(), errno ? errno : EIO));
  std::string data;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (static_cast<int64_t>(data.size()) > limit) {
      return Fail(Errorf("read {}: larger than {} bytes", path.string(), limit));
    }
  }
  if (in.bad()) return Fail(ErrnoError("read", path.string(), errno ? errno : EIO));
  return data;
}

}  // namespace zent
