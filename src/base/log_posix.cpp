#include <unistd.h>

#include <cerrno>

#include "base/log_os.h"

namespace zent::log::detail {

namespace {

void writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void WriteStderr(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }
void WriteStdout(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace zent::log::detail
