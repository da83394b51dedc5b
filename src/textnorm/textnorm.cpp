#include "textnorm/textnorm.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "digest/digest.h"

namespace zent::textnorm {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr int32_t kZeroWidthNoBreakSpace = 0xFEFF;

// NFKC of a run of valid UTF-8.
void appendNFKC(std::string& out, std::string_view valid) {
  if (valid.empty()) return;
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_COMPAT));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (n < 0) {
    // Only an allocation failure is left once the input is known to be
    // valid; keeping the text as it is loses nothing a later check needs.
    out.append(valid);
    return;
  }
  out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
}

std::string normalize(std::string_view s) {
  // utf8proc refuses invalid UTF-8 as a whole; normalise each valid run and
  // keep the stray bytes between them as they are.
  std::string out;
  out.reserve(s.size());
  size_t run = 0, i = 0;
  while (i < s.size()) {
    size_t size = 0;
    if (DecodeRune(s, i, size) >= 0) {
      i += size;
      continue;
    }
    appendNFKC(out, s.substr(run, i - run));
    out.append(s.substr(i, size));
    i += size;
    run = i;
  }
  appendNFKC(out, s.substr(run));
  return out;
}

std::string_view trimHexPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string NFKC(std::string_view s) {
  std::string n = normalize(s);
  std::string_view v = n;
  if (v.starts_with(kBOM)) v.remove_prefix(kBOM.size());
  return std::string(TrimSpace(v));
}

namespace detail {

std::string stripSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    int32_t r = DecodeRune(s, i, size);
    if (r < 0 || !(IsSpaceRune(r) || r == kZeroWidthNoBreakSpace)) out.append(s.substr(i, size));
    i += size;
  }
  return out;
}

bool isHex(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail

Result<std::string> KeyHex(std::string_view s) {
  std::string stripped = detail::stripSpace(NFKC(s));
  std::string_view v = trimHexPrefix(trimHexPrefix(stripped, "0x"), "0X");
  if (v.size() != 64 || !detail::isHex(v)) return Fail(Error::New("private key must be 32 bytes of hex"));
  return ToLowerASCII(v);
}

Result<std::string> Address(std::string_view s) {
  std::string stripped = detail::stripSpace(NFKC(s));
  std::string_view v = stripped;
  if (v.starts_with("0x") || v.starts_with("0X")) v.remove_prefix(2);
  if (v.size() != 40 || !detail::isHex(v)) return Fail(Error::New("address is not hex"));
  if (v.find_first_not_of('0') == std::string_view::npos) return Fail(Error::New("address is zero"));
  return ChecksumCase(v);
}

std::string ChecksumCase(std::string_view hex40) {
  std::string lower = ToLowerASCII(hex40);
  digest::Hash h = digest::Keccak256(lower);
  std::string out = "0x";
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    // The hash has 64 nibbles; an address uses the first 40.
    bool upper = i < 64 && ((i % 2 == 0) ? h[i / 2] >> 4 : h[i / 2] & 0x0f) >= 8;
    if (c >= 'a' && c <= 'f' && upper) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

}  // namespace zent::textnorm
