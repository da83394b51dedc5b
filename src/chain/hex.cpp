#include "chain/hex.h"

#include <algorithm>

#include "base/text.h"
#include "digest/digest.h"
#include "textnorm/textnorm.h"

namespace zent::chain {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return nibble(c) >= 0; });
}

}  // namespace

Result<Quantity> ParseQuantity(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("hex quantity {} {}", Quote(text), why)); };
  if (!text.starts_with("0x")) return bad("lacks the 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.empty()) return bad("has no digits");
  if (!allHex(digits)) return bad("has a character that is not a hexadecimal digit");
  if (digits.size() > 1 && digits[0] == '0') return bad("has a leading zero");
  if (digits.size() > 64) return bad("exceeds 256 bits");
  Quantity q = 0;
  for (char c : digits) q = (q << 4) | nibble(c);
  return q;
}

std::string FormatQuantity(const Quantity& q) {
  if (q == 0) return "0x0";
  std::string hex = digest::Hex(digest::Bytes(MinimalBytes(q)));
  if (hex[0] == '0') hex.erase(0, 1);
  return "0x" + hex;
}

Result<Bytes> ParseData(std::string_view text) {
  auto bad = [&](std::string_view why) {
    std::string_view shown = text.size() > 80 ? text.substr(0, 80) : text;
    return Fail(Errorf("hex data {}{} {}", Quote(shown), text.size() > 80 ? "..." : "", why));
  };
  if (!text.starts_with("0x")) return bad("lacks the 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.size() % 2 != 0) return bad("has an odd number of digits");
  if (!allHex(digits)) return bad("has a character that is not a hexadecimal digit");
  Bytes out(digits.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
  }
  return out;
}

std::string FormatData(std::string_view bytes) { return "0x" + digest::Hex(digest::Bytes(bytes)); }

Bytes MinimalBytes(const Quantity& q) {
  Bytes out;
  boost::multiprecision::export_bits(q, std::back_inserter(out), 8);
  // export_bits writes one zero byte for zero.
  if (q == 0) out.clear();
  return out;
}

Bytes Word(const Quantity& q) {
  Bytes b = MinimalBytes(q);
  return Bytes(32 - b.size(), '\0') + b;
}

Result<signer::AddressBytes> ParseAddress(std::string_view text) {
  if (text.empty()) return Fail(Error::New("address is empty"));
  std::string_view digits = text.starts_with("0x") ? text.substr(2) : std::string_view();
  if (digits.size() != 40 || !allHex(digits)) {
    return Fail(Errorf("address {} is not 0x and 40 hexadecimal digits", Quote(text)));
  }
  bool lower = std::none_of(digits.begin(), digits.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  bool upper = std::none_of(digits.begin(), digits.end(), [](char c) { return c >= 'a' && c <= 'f'; });
  if (!lower && !upper && textnorm::ChecksumCase(digits) != text) {
    return Fail(Errorf("address {} fails its EIP-55 checksum", Quote(text)));
  }
  auto raw = ParseData(text);
  signer::AddressBytes addr{};
  std::copy(raw->begin(), raw->end(), addr.begin());
  if (std::all_of(addr.begin(), addr.end(), [](uint8_t b) { return b == 0; })) {
    return Fail(Errorf("address {} is zero", Quote(text)));
  }
  return addr;
}

std::string FormatAddress(const signer::AddressBytes& addr) { return "0x" + digest::Hex(addr); }

}  // namespace zent::chain
