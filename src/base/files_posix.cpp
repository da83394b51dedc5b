#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/files.h"

namespace zent {

namespace fs = std::filesystem;

namespace {

// A name beside `path` that nothing else uses, hidden from directory
// listings: ".worker.key.3f2a9c41d07b5e68.tmp".
fs::path tempBeside(const fs::path& path) {
  std::random_device rd;
  uint64_t r = (uint64_t{rd()} << 32) | rd();
  return path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), r);
}

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Gives `tmp` the name `path` unless something already has it. A hard link
// is the portable way; file systems without links get the rename that
// refuses to replace.
int linkNoReplace(const fs::path& tmp, const fs::path& path) {
  if (::link(tmp.c_str(), path.c_str()) == 0) return 0;
  int e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS && e != EMLINK) return e;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// The directory's entries reach the disk, so the new name survives a power
// cut. File systems that cannot flush a directory say EINVAL; nothing more
// can be done there.
int syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e == EINVAL ? 0 : e;
}

}  // namespace

namespace detail {

PathLimits hostPathLimits() { return {PATH_MAX - 1, NAME_MAX}; }

Result<std::FILE*> openRegular(const fs::path& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer, which may
  // never come; with it the open returns and the kind of file is known
  // from the descriptor itself, not from a look at the name beforehand.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("read", path.string(), e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(Errorf("read {}: is a directory", path.string()));
    return Fail(Errorf("read {}: not a regular file", path.string()));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("read", path.string(), e));
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("open", path.string(), e));
  }
  return f;
}

Error makeDir(const fs::path& dir, fs::perms mode, bool& exists) {
  exists = false;
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  exists = errno == EEXIST;
  return ErrnoError("mkdir", dir.string(), errno);
}

}  // namespace detail

std::error_code RenameReplacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

std::FILE* OpenFile(std::string_view path, const char* mode) { return std::fopen(std::string(path).c_str(), mode); }

int SeekFile(std::FILE* f, int64_t offset, int whence) { return ::fseeko(f, static_cast<off_t>(offset), whence); }

int64_t TellFile(std::FILE* f) { return static_cast<int64_t>(::ftello(f)); }

Error WriteFileAtomically(const fs::path& path, std::string_view data, const WriteOptions& opt) {
  const std::string name = path.string();
  struct stat st {};
  if (opt.replace == Replace::No && ::lstat(path.c_str(), &st) == 0) return ErrnoError("open", name, EEXIST);

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = tempBeside(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(opt.mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return ErrnoError("open", name, errno);

  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  Error err;
  if (int e = writeAll(fd, data)) err = ErrnoError("write", name, e);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", name, errno);
  // Linux releases the descriptor even when close reports an error.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", name, errno);
  if (err) return fail(err);
  if (opt.beforePublish) {
    if (Error hook = opt.beforePublish(tmp)) return fail(hook);
  }
  if (opt.replace == Replace::Yes) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename", name, errno));
  } else {
    int e = linkNoReplace(tmp, path);
    ::unlink(tmp.c_str());
    if (e != 0) return ErrnoError(e == EEXIST ? "open" : "link", name, e);
  }
  if (int e = syncDir(path.parent_path())) return ErrnoError("sync", path.parent_path().string(), e);
  return {};
}

}  // namespace zent
