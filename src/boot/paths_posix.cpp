// Where the user's files live on Linux, and the few file operations whose
// system calls differ between hosts.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "boot/boot.h"

namespace zent::boot::detail {

namespace fs = std::filesystem;

zent::Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Fail(Error::New("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return clean(fs::path(home) / ".config");
}

std::optional<std::string> stableExeDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) resolved = exe;
  return clean(resolved.parent_path());
}

bool writable(const std::string& dir) {
  std::random_device rd;
  std::string name = (fs::path(dir) / fmt::format(".zent-write-check-{:08x}{:08x}", rd(), rd())).string();
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(name.c_str()) == 0;
}

void gmtimeUTC(std::time_t t, std::tm& out) { gmtime_r(&t, &out); }

}  // namespace zent::boot::detail
