#include "tempfile/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zent::tempfile {

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::string pattern = (dir.empty() ? std::string(".") : dir) + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", pattern, errno));
  return TempFile(fd, std::string(buf.data()));
}

namespace {
int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }
}  // namespace

TempFile::TempFile(TempFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)), published_(o.published_) {
  o.handle_ = -1;
  o.published_ = true;  // the moved-from shell owns nothing
}

TempFile::~TempFile() {
  if (handle_ >= 0) ::close(fdOf(handle_));
  if (!published_ && !path_.empty()) ::unlink(path_.c_str());
}

Error TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error TempFile::Seek(int64_t offset) {
  if (::lseek(fdOf(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) return ErrnoError("seek", path_, errno);
  return {};
}

Error TempFile::Truncate() {
  if (::ftruncate(fdOf(handle_), 0) != 0) return ErrnoError("truncate", path_, errno);
  return Seek(0);
}

Error TempFile::Close() {
  if (handle_ < 0) return {};
  int rc = ::close(fdOf(handle_));
  handle_ = -1;
  if (rc != 0) return ErrnoError("close", path_, errno);
  return {};
}

Error TempFile::Publish(const std::string& dest) {
  if (Error err = Close()) return err;
  if (::chmod(path_.c_str(), 0644) != 0) return ErrnoError("chmod", path_, errno);
  if (::rename(path_.c_str(), dest.c_str()) != 0) {
    return Errorf("rename {} {}: {}", path_, dest, std::strerror(errno));
  }
  published_ = true;
  return {};
}

}  // namespace zent::tempfile
