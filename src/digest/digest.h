// Hash functions and hexadecimal text: Keccak-256 (Ethereum's, with the
// original padding, not SHA3-256) for addresses and signed messages, SHA-256
// for downloads and results. The hashing itself is Crypto++'s.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zent::digest {

using Hash = std::array<uint8_t, 32>;

Hash Keccak256(std::string_view bytes);
Hash Sha256(std::string_view bytes);

// SHA-256 over data that arrives in pieces (a download, a file read in
// blocks). Final may be called once; the hasher is then spent.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view bytes);
  Hash Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal digits, two per byte.
std::string Hex(std::span<const uint8_t> bytes);
// Hex(Sha256(bytes)).
std::string Sha256Hex(std::string_view bytes);
// Decodes an even number of hexadecimal digits of either case; no prefix,
// no blanks.
Result<std::vector<uint8_t>> FromHex(std::string_view hex);

// The bytes of `s` as uint8_t, for handing text to Hex and friends.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace zent::digest
