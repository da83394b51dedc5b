#include <windows.h>

#include "base/log_os.h"

namespace zent::log::detail {

namespace {

// WriteFile on the raw handle: the C runtime's text mode would turn every
// "\n" into "\r\n" and re-encode nothing, so the bytes go out as they are.
// The handle is looked up on every call: a GUI-subsystem program gets its
// console's handles only when it attaches to one, after the C runtime has
// set up its own streams without them.
void writeAll(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(h, p, chunk, &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

}  // namespace

void WriteStderr(std::string_view bytes) { writeAll(STD_ERROR_HANDLE, bytes); }
void WriteStdout(std::string_view bytes) { writeAll(STD_OUTPUT_HANDLE, bytes); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace zent::log::detail
