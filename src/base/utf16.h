// UTF-8 to and from UTF-16 in wchar_t strings: the wide strings of the
// Windows API. Portable code, so the conversions are tested on every host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zent {

// Fails on invalid UTF-8 or an embedded NUL (a Windows name or path ends at
// the first NUL, so one inside would silently cut it).
Result<std::wstring> WidenUTF8(std::string_view s);

// Unpaired surrogates become U+FFFD.
std::string NarrowUTF16(std::wstring_view w);

}  // namespace zent
