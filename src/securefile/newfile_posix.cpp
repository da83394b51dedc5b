#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "securefile/internal.h"

namespace zent::securefile {

Result<newFile> createNew(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  return newFile{fd};
}

Error writeAll(newFile f, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(f.native), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path.string(), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error closeFile(newFile f, const std::filesystem::path& path) {
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (::close(static_cast<int>(f.native)) != 0) return ErrnoError("close", path.string(), errno);
  return {};
}

}  // namespace zent::securefile
