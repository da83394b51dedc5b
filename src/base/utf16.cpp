#include "base/utf16.h"

#include "base/text.h"

namespace zent {

Result<std::wstring> WidenUTF8(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    int32_t r = DecodeRune(s, i, size);
    if (r < 0) return Fail(Errorf("invalid UTF-8 at byte {} of {}", i, Quote(s)));
    if (r == 0) return Fail(Errorf("NUL at byte {} of {}", i, Quote(s)));
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(r));
    }
    i += size;
  }
  return out;
}

std::string NarrowUTF16(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    auto u = static_cast<uint32_t>(w[i]) & 0xFFFF;
    int32_t r = static_cast<int32_t>(u);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < w.size()) {
      auto lo = static_cast<uint32_t>(w[i + 1]) & 0xFFFF;
      if (lo >= 0xDC00 && lo < 0xE000) {
        r = static_cast<int32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
      } else {
        r = 0xFFFD;
      }
    } else if (u >= 0xD800 && u < 0xE000) {
      r = 0xFFFD;
    }
    AppendRune(out, r);
  }
  return out;
}

}  // namespace zent
