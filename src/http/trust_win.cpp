// The Windows half, for libcurl over Schannel. Schannel has no hook into its
// trust store the way OpenSSL's context callback has: a CA given to libcurl
// (CURLOPT_CAINFO or CURLOPT_CAINFO_BLOB) becomes the only root store of the
// chain check. So the blob handed over holds the machine's trusted roots
// (the ROOT system store) followed by the file's certificates, which keeps
// the system's trust and adds ours.
//
// A consequence of libcurl's own check on that path: roots that Windows
// would fetch on demand from its update service and has not stored yet are
// not in the blob. A private CA without a revocation list is accepted by the
// best-effort revocation check every transfer uses (SSLOptions).
#include <windows.h>
#include <wincrypt.h>

#include <string_view>

#include "base/files.h"
#include "http/trust.h"

namespace zent::http {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// A PEM bundle of a private network is a few kilobytes; a system's is a few
// hundred.
constexpr int64_t kMaxCAFile = 4 << 20;

// One certificate in PEM armour, from its DER bytes.
bool appendPEM(std::string& out, const BYTE* der, DWORD size) {
  DWORD chars = 0;
  const DWORD flags = CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR;
  if (!CryptBinaryToStringA(der, size, flags, nullptr, &chars) || chars == 0) return false;
  std::string pem(chars, '\0');
  if (!CryptBinaryToStringA(der, size, flags, pem.data(), &chars)) return false;
  pem.resize(chars);
  out += pem;
  if (!out.ends_with('\n')) out += '\n';
  return true;
}

// The certificates of the current user's and the machine's trusted roots
// (the ROOT system store shows both), in PEM.
std::string systemRoots() {
  std::string out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    appendPEM(out, cert->pbCertEncoded, cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace

struct ExtraCA::Certs {
  // The system's roots followed by the file's certificates.
  std::string pem;
};

ExtraCA::ExtraCA(std::unique_ptr<Certs> certs) : certs_(std::move(certs)) {}
ExtraCA::~ExtraCA() = default;

Result<std::shared_ptr<const ExtraCA>> ExtraCA::Load(const std::string& path) {
  auto text = ReadFileLimited(std::filesystem::path(std::u8string(path.begin(), path.end())), kMaxCAFile);
  if (!text) return Fail(Errorf("ca_file {}: cannot open: {}", path, text.error().Message()));
  auto certs = std::make_unique<Certs>();
  std::string mine;
  size_t at = 0;
  for (;;) {
    size_t begin = text->find(kBegin, at);
    if (begin == std::string::npos) break;
    size_t end = text->find(kEnd, begin);
    if (end == std::string::npos) break;
    end += kEnd.size();
    std::string_view block(text->data() + begin, end - begin);
    // Only a block that decodes to a certificate counts; anything else in
    // the file (keys, comments, a cut block) is left out as OpenSSL's
    // reader leaves it out.
    DWORD size = 0;
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                             nullptr, nullptr) &&
        size > 0) {
      std::string der(size, '\0');
      if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                               reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
        PCCERT_CONTEXT cert =
            CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size);
        if (cert != nullptr) {
          appendPEM(mine, cert->pbCertEncoded, cert->cbCertEncoded);
          CertFreeCertificateContext(cert);
        }
      }
    }
    at = end;
  }
  if (mine.empty()) return Fail(Errorf("ca_file {}: no PEM certificate in it", path));
  // The worker's HTTP client loads the CA file for every request; the
  // system's roots are read once per process.
  static const std::string roots = systemRoots();
  certs->pem = roots + mine;
  return std::shared_ptr<const ExtraCA>(new ExtraCA(std::move(certs)));
}

Error ExtraCA::Apply(CURL* h) const {
  curl_blob blob{};
  blob.data = const_cast<char*>(certs_->pem.data());
  blob.len = certs_->pem.size();
  blob.flags = CURL_BLOB_COPY;
  if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
    return Error::New("ca_file: this libcurl cannot take certificates from memory");
  }
  return {};
}

long SSLOptions() { return CURLSSLOPT_REVOKE_BEST_EFFORT; }

}  // namespace zent::http
