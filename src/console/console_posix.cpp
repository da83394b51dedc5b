#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "console/console.h"
#include "console/os.h"

namespace zent::console {

namespace detail {

Result<std::unique_ptr<File>> File::OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return std::unique_ptr<File>(new File(fd));
}

File::~File() { ::close(static_cast<int>(handle_)); }

std::optional<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The data and the new size reach the disk; the modification time may wait.
void File::Sync() { ::fdatasync(static_cast<int>(handle_)); }

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

bool RenameFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool StderrIsNewFile() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::lseek(STDERR_FILENO, 0, SEEK_CUR) == 0 && st.st_size == 0;
}

}  // namespace detail

// Linux terminals take the UTF-8 bytes the worker writes as they are: there
// is no code page to switch.
void EnableUTF8() {}

void RestoreCodePages() {}

// A process started from a terminal has it as its controlling terminal;
// one started by the session (autostart) or a service manager has none.
bool Background() {
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace zent::console
