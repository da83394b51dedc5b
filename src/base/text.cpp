#include "base/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <fmt/format.h>

namespace zent {

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, as Go does.
void AppendFrac(std::string& out, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1'000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    AppendFrac(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    AppendFrac(frac, u, 9);
    uint64_t secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + frac + "s";
    if (u > 0) {
      uint64_t mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + out;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

int32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    size = 1;
    return -1;
  }
  size = static_cast<size_t>(n);
  return cp;
}

void AppendRune(std::string& out, int32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(r, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    int32_t r = DecodeRune(s, i, size);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += size;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < ' ' || r == 0x7f) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

namespace {

bool steersText(int32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  switch (r) {
    case 0x061C:                // Arabic letter mark
    case 0x200E: case 0x200F:  // left-to-right and right-to-left marks
      return true;
    default:
      // Embeddings and overrides (LRE, RLE, PDF, LRO, RLO), isolates (LRI,
      // RLI, FSI, PDI).
      return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  }
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    int32_t r = DecodeRune(s, i, size);
    if (r < 0 || steersText(r)) {
      out += '?';
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string Truncate(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  static constexpr std::string_view kMark = "\u2026";
  if (limit < kMark.size()) return std::string(s.substr(0, limit));
  size_t end = limit - kMark.size();
  // Back to the first byte of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + std::string(kMark);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t size = 0;
    int32_t r = DecodeRune(s, start, size);
    if (r < 0 || !IsSpaceRune(r)) break;
    start += size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t size = 0;
    int32_t r = DecodeRune(s, b, size);
    if (r < 0 || b + size != end || !IsSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    int32_t r = DecodeRune(s, i, size);
    if (r >= 0 && IsSpaceRune(r)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, size));
    }
    i += size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace zent
