#include "http/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace zent::http {

namespace {

std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no certificate in it";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

struct ExtraCA::Certs {
  std::vector<X509*> list;
  ~Certs() {
    for (X509* c : list) X509_free(c);
  }
};

ExtraCA::ExtraCA(std::unique_ptr<Certs> certs) : certs_(std::move(certs)) {}
ExtraCA::~ExtraCA() = default;

Result<std::shared_ptr<const ExtraCA>> ExtraCA::Load(const std::string& path) {
  ERR_clear_error();
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return Fail(Errorf("ca_file {}: cannot open: {}", path, sslError()));
  auto certs = std::make_unique<Certs>();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs->list.push_back(cert);
  BIO_free(bio);
  // Reading stops at the end of the file with a "no start line" error,
  // which is no error once certificates were read.
  ERR_clear_error();
  if (certs->list.empty()) return Fail(Errorf("ca_file {}: no PEM certificate in it", path));
  return std::shared_ptr<const ExtraCA>(new ExtraCA(std::move(certs)));
}

CURLcode ExtraCA::addToContext(CURL*, void* ssl_ctx, void* self) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  for (X509* cert : static_cast<const ExtraCA*>(self)->certs_->list) {
    // A certificate already in the store is no error.
    if (X509_STORE_add_cert(store, cert) != 1) {
      ERR_clear_error();
    }
  }
  return CURLE_OK;
}

Error ExtraCA::Apply(CURL* h) const {
  // libcurl calls this after loading the system's trust into a new TLS
  // context, so ours is added to it, not put in its place.
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ExtraCA::addToContext) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<ExtraCA*>(this)) != CURLE_OK) {
    return Error::New("ca_file: this libcurl cannot add certificates to its TLS context");
  }
  // A cached store shared between handles would not see the certificates.
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  return {};
}

long SSLOptions() { return 0; }

}  // namespace zent::http
