#include <windows.h>

#include "base/env.h"
#include "base/utf16.h"

namespace zent {

std::optional<std::string> LookupEnv(std::string_view name) {
  auto wname = WidenUTF8(name);
  if (!wname) return std::nullopt;
  std::wstring value;
  // The value may change between the call that sizes it and the call that
  // reads it: ask again until it fits.
  for (DWORD size = 256;;) {
    value.resize(size);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname->c_str(), value.data(), size);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < size) {
      value.resize(n);
      return NarrowUTF16(value);
    }
    size = n;
  }
}

}  // namespace zent
