#include <windows.h>

#include "base/utf16.h"
#include "base/winerror.h"

namespace zent {

std::string WinErrorText(uint32_t code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           0, buf, sizeof buf / sizeof buf[0], nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
  if (n == 0) return fmt::format("Winapi error #{}", code);
  return NarrowUTF16(std::wstring_view(buf, n));
}

Error WinError(std::string_view op, std::string_view path, uint32_t code) {
  return Error::New(fmt::format("{} {}: {}", op, path, WinErrorText(code)));
}

Error WinError(std::string_view op, uint32_t code) {
  return Error::New(fmt::format("{}: {}", op, WinErrorText(code)));
}

}  // namespace zent
