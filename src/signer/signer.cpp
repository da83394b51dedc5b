#include "signer/signer.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/files.h"
#include "digest/digest.h"
#include "securefile/securefile.h"
#include "signer/random.h"
#include "textnorm/textnorm.h"

namespace zent::signer {

namespace fs = std::filesystem;

namespace {

// One context for the whole process, created on first use (C++ makes that
// thread-safe) and randomized so that key operations are blinded against
// side channels. libsecp256k1 allows concurrent use of a context through
// const pointers, which is all that happens after creation.
struct sharedContext {
  secp256k1_context* ctx = nullptr;
  // Set when blinding failed; secret-key operations then refuse to run.
  Error err;
};

const sharedContext& context() {
  static const sharedContext shared = [] {
    sharedContext c;
    c.ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<uint8_t, 32> seed{};
    if (Error err = fillRandom(seed)) {
      c.err = Wrapf(err, "randomize secp256k1 context: {}", err);
    } else if (!secp256k1_context_randomize(c.ctx, seed.data())) {
      c.err = Error::New("randomize secp256k1 context failed");
    }
    std::fill(seed.begin(), seed.end(), 0);
    return c;
  }();
  return shared;
}

AddressBytes addressOf(const secp256k1_context* ctx, const secp256k1_pubkey& pub) {
  std::array<uint8_t, 65> raw{};
  size_t len = raw.size();
  secp256k1_ec_pubkey_serialize(ctx, raw.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // Skip the 0x04 marker: the hash covers X and Y only.
  auto h = digest::Keccak256(std::string_view(reinterpret_cast<const char*>(raw.data()) + 1, 64));
  AddressBytes addr;
  std::copy(h.end() - addr.size(), h.end(), addr.begin());
  return addr;
}

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

Error parseKeyError(std::string_view reason) {
  return Errorf("parse ecdsa private key: {}", reason);
}

}  // namespace

std::string Signer::AddressHex() const { return ChecksumHex(addr_); }

Result<Signer::HashSignature> Signer::SignHash(const std::array<uint8_t, 32>& hash) const {
  const sharedContext& c = context();
  if (c.err) return Fail(c.err);
  secp256k1_ecdsa_recoverable_signature sig;
  // A null nonce function selects RFC 6979; the result always has low S.
  if (!secp256k1_ecdsa_sign_recoverable(c.ctx, &sig, hash.data(), key_.data(), nullptr, nullptr)) {
    return Fail(Error::New("secp256k1 refused to sign"));
  }
  HashSignature out;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(c.ctx, out.rs.data(), &out.recid, &sig);
  return out;
}

Result<std::string> Signer::SignText(std::string_view msg) const {
  auto sig = SignHash(TextHash(msg));
  if (!sig) return Fail(Wrapf(sig.error(), "sign message: {}", sig.error()));
  std::array<uint8_t, 65> out{};
  std::copy(sig->rs.begin(), sig->rs.end(), out.begin());
  out[64] = static_cast<uint8_t>(sig->recid);
  return "0x" + digest::Hex(out);
}

Result<Signer> FromPrivateKey(const PrivateKeyBytes& key) {
  const sharedContext& c = context();
  if (allZero(key)) return Fail(parseKeyError("private key is zero"));
  if (!secp256k1_ec_seckey_verify(c.ctx, key.data())) {
    return Fail(parseKeyError("private key is not below the secp256k1 group order"));
  }
  if (c.err) return Fail(Wrapf(c.err, "parse ecdsa private key: {}", c.err));
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_create(c.ctx, &pub, key.data())) {
    return Fail(parseKeyError("cannot derive the public key"));
  }
  return Signer(key, addressOf(c.ctx, pub));
}

Result<Signer> Load(const fs::path& path) {
  auto data = ReadFileLimited(path, kMaxKeyFileBytes);
  if (!data) return Fail(Wrapf(data.error(), "read private key: {}", data.error()));
  auto hex = textnorm::KeyHex(*data);
  if (!hex) return Fail(hex.error());
  auto bytes = digest::FromHex(*hex);
  if (!bytes) return Fail(bytes.error());  // not reached: KeyHex gave 64 hex digits
  PrivateKeyBytes key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return FromPrivateKey(key);
}

Error SaveNew(const fs::path& path) {
  if (path.empty()) return Error::New("private key path is empty");
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("stat {}: {}", PathToUTF8(path), ec.message());
  }
  if (fs::is_directory(st)) return Error::New("private key path is a directory");
  if (fs::exists(st)) return Error::New("private key already exists");

  PrivateKeyBytes key{};
  do {
    if (Error err = fillRandom(key)) return Wrapf(err, "generate private key: {}", err);
    // Zero or n and above is refused; retrying keeps the key uniform.
  } while (!secp256k1_ec_seckey_verify(context().ctx, key.data()));
  std::string text = digest::Hex(key) + "\n";
  std::fill(key.begin(), key.end(), 0);

  Error err = MkdirAll(path.parent_path(), fs::perms::owner_all);
  if (!err) {
    err = securefile::WriteSecret(path, text);
    if (err) err = Wrapf(err, "write private key: {}", err);
  }
  std::fill(text.begin(), text.end(), '\0');
  return err;
}

std::string ChecksumHex(const AddressBytes& addr) { return textnorm::ChecksumCase(digest::Hex(addr)); }

std::array<uint8_t, 32> TextHash(std::string_view msg) {
  std::string data = "\x19"
                     "Ethereum Signed Message:\n";
  data += std::to_string(msg.size());
  data += msg;
  return digest::Keccak256(data);
}

Result<AddressBytes> RecoverText(std::string_view msg, std::string_view sig_hex) {
  if (!sig_hex.starts_with("0x") || sig_hex.size() != 132) {
    return Fail(Error::New("signature must be 0x and 130 hex digits"));
  }
  auto raw = digest::FromHex(sig_hex.substr(2));
  if (!raw) return Fail(Error::New("signature must be 0x and 130 hex digits"));
  int v = (*raw)[64];
  if (v == 27 || v == 28) v -= 27;
  if (v != 0 && v != 1) return Fail(Errorf("signature recovery id {} is not 0, 1, 27 or 28", (*raw)[64]));

  const secp256k1_context* ctx = context().ctx;
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, raw->data(), v)) {
    return Fail(Error::New("signature R or S is out of range"));
  }
  auto hash = TextHash(msg);
  secp256k1_pubkey pub;
  if (!secp256k1_ecdsa_recover(ctx, &pub, &sig, hash.data())) {
    return Fail(Error::New("signature does not recover a public key"));
  }
  return addressOf(ctx, pub);
}

}  // namespace zent::signer
