#include "digest/digest.h"

#include <cryptopp/keccak.h>
#include <cryptopp/sha.h>

#include "base/text.h"

namespace zent::digest {

namespace {

template <typename H>
Hash hashOf(std::string_view bytes) {
  static_assert(H::DIGESTSIZE == 32);
  H h;
  Hash out;
  h.CalculateDigest(out.data(), reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Hash Keccak256(std::string_view bytes) { return hashOf<CryptoPP::Keccak_256>(bytes); }

Hash Sha256(std::string_view bytes) { return hashOf<CryptoPP::SHA256>(bytes); }

struct Sha256Hasher::State {
  CryptoPP::SHA256 h;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view bytes) {
  state_->h.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
}

Hash Sha256Hasher::Final() {
  Hash out;
  state_->h.Final(out.data());
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) { return Hex(Sha256(bytes)); }

Result<std::vector<uint8_t>> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail(Error::New("hex text has an odd number of digits"));
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? i : i + 1;
      return Fail(Errorf("invalid hex digit {} at offset {}", Quote(hex.substr(bad, 1)), bad));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace zent::digest
