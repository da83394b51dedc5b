// Tolerant reading of key and address text that people type or paste:
// full-width characters, byte order marks, line breaks and blanks anywhere,
// a "0x" in front, either letter case.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zent::textnorm {

// Unicode NFKC, then one leading UTF-8 byte order mark dropped, then Unicode
// white space trimmed at both ends. Bytes that are not valid UTF-8 pass
// through unchanged.
std::string NFKC(std::string_view s);

// A private key as 64 lower-case hexadecimal digits, or
// "private key must be 32 bytes of hex".
Result<std::string> KeyHex(std::string_view s);

// An address in its "0x" + 40 digit EIP-55 checksum form, or
// "address is not hex" / "address is zero".
Result<std::string> Address(std::string_view s);

// EIP-55 mixed case for 40 hexadecimal digits (no prefix, any case); the
// result carries the "0x" prefix.
std::string ChecksumCase(std::string_view hex40);

namespace detail {

// Removes every Unicode white-space character and every U+FEFF.
std::string stripSpace(std::string_view s);
// True when every byte is 0-9, a-f or A-F.
bool isHex(std::string_view s);

}  // namespace detail

}  // namespace zent::textnorm
