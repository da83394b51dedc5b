#include "base/files.h"

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace zent {

namespace fs = std::filesystem;

fs::path PathFromUTF8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string PathToUTF8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

namespace {

Error notADirectory(const fs::path& dir) { return Errorf("mkdir {}: not a directory", PathToUTF8(dir)); }

// One level whose parent exists.
Error makeLevel(const fs::path& dir, fs::perms mode) {
  bool exists = false;
  Error err = detail::makeDir(dir, mode, exists);
  if (!exists) return err;
  // Another task may have made it meanwhile; that is as good.
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  return notADirectory(dir);
}

}  // namespace

// Down from the root, one level at a time, the path growing in place: a
// deep directory costs its own length, never a copy of every parent.
Error MkdirAll(const fs::path& dir, fs::perms mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!ec && fs::is_directory(st)) return {};
  if (!ec && fs::exists(st)) return notADirectory(dir);
  fs::path level = dir.root_path();
  bool making = false;
  for (const fs::path& name : dir.relative_path()) {
    if (name.empty()) continue;  // a trailing separator
    level /= name;
    if (!making) {
      st = fs::status(level, ec);
      if (!ec && fs::is_directory(st)) continue;
      if (!ec && fs::exists(st)) return notADirectory(level);
      // Missing, or not to be examined: making it says which.
      making = true;
    }
    if (Error err = makeLevel(level, mode)) return err;
  }
  return {};
}

bool PathFitsHost(const fs::path& p) {
  const detail::PathLimits limits = detail::hostPathLimits();
  if (p.native().size() > limits.path) return false;
  for (const fs::path& name : p) {
    if (name.native().size() > limits.name) return false;
  }
  return true;
}

Result<std::string> ReadFileLimited(const fs::path& path, int64_t limit) {
  auto opened = detail::openRegular(path);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(*opened, std::fclose);
  std::string data;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    if (static_cast<int64_t>(data.size()) > limit) {
      return Fail(Errorf("read {}: larger than {} bytes", PathToUTF8(path), limit));
    }
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return Fail(ErrnoError("read", PathToUTF8(path), errno ? errno : EIO));
  return data;
}

}  // namespace zent
