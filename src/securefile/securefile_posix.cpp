#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "securefile/internal.h"

namespace zent::securefile {

namespace {

// The file must be a regular file (not a link someone slipped in), owned by
// this process's user, with no permission for group or others.
Error checkOwnerOnly(const std::filesystem::path& path, bool require_mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("lstat", path.string(), errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path.string());
  if (st.st_uid != ::geteuid()) {
    return Errorf("{} is owned by uid {}, not {}", path.string(), st.st_uid, ::geteuid());
  }
  if (require_mode && (st.st_mode & 077) != 0) {
    return Errorf("{} has mode {:04o}, open to group or others", path.string(), st.st_mode & 07777);
  }
  return {};
}

}  // namespace

Error withOwnerOnlySecurity(const std::function<Error(const void* security)>& write) { return write(nullptr); }

Error tighten(const std::filesystem::path& path) {
  if (Error err = checkOwnerOnly(path, false)) return err;
  if (::chmod(path.c_str(), 0600) != 0) return ErrnoError("chmod", path.string(), errno);
  return checkOwnerOnly(path, true);
}

}  // namespace zent::securefile
