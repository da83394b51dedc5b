// The worker's identity: a secp256k1 private key kept in worker.key, the
// Ethereum-style address derived from it, and EIP-191 personal-message
// signatures with which every request to the coordinator is signed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zent::signer {

using AddressBytes = std::array<uint8_t, 20>;
using PrivateKeyBytes = std::array<uint8_t, 32>;

// A loaded key. Immutable, and safe to use from any thread.
class Signer {
 public:
  // The last 20 bytes of Keccak-256 over the 64-byte uncompressed public key.
  const AddressBytes& Address() const { return addr_; }
  // "0x" and 40 digits in EIP-55 checksum case.
  std::string AddressHex() const;
  const PrivateKeyBytes& PrivateKey() const { return key_; }

  // "0x" and 130 lower-case hex digits: R, S (low half) and the recovery id
  // 0 or 1, over TextHash(msg), with an RFC 6979 deterministic nonce.
  Result<std::string> SignText(std::string_view msg) const;

  // R and S (low half) as 64 big-endian bytes, and the recovery id 0 or 1,
  // over a 32-byte digest the caller made (a transaction's signing hash),
  // with an RFC 6979 deterministic nonce.
  struct HashSignature {
    std::array<uint8_t, 64> rs{};
    int recid = 0;
  };
  Result<HashSignature> SignHash(const std::array<uint8_t, 32>& hash) const;

 private:
  friend Result<Signer> FromPrivateKey(const PrivateKeyBytes& key);
  Signer(const PrivateKeyBytes& key, const AddressBytes& addr) : key_(key), addr_(addr) {}

  PrivateKeyBytes key_;
  AddressBytes addr_;
};

// A key file holds 64 hex digits and perhaps some blanks; anything larger
// is not a key, and reading it whole (a path naming /dev/zero) would only
// eat memory.
inline constexpr int64_t kMaxKeyFileBytes = 1024;

// Reads a key file: 64 hex digits, read tolerantly (see textnorm::KeyHex).
// A file over kMaxKeyFileBytes fails with
// "read private key: read <path>: larger than 1024 bytes".
Result<Signer> Load(const std::filesystem::path& path);
// Creates a new key file (64 lower-case digits and a line feed) readable by
// the current user alone, with missing parent directories (mode 0700).
// Never replaces anything that exists.
Error SaveNew(const std::filesystem::path& path);
// A signer for a raw scalar, which must lie in 1 .. n-1.
Result<Signer> FromPrivateKey(const PrivateKeyBytes& key);

// EIP-55 text of an address.
std::string ChecksumHex(const AddressBytes& addr);
// Keccak-256 of 0x19 "Ethereum Signed Message:\n" <decimal length> <msg>.
std::array<uint8_t, 32> TextHash(std::string_view msg);
// The address that signed `msg`: sig_hex is "0x" and 130 hex digits with a
// last byte of 0, 1, 27 or 28.
Result<AddressBytes> RecoverText(std::string_view msg, std::string_view sig_hex);

}  // namespace zent::signer
