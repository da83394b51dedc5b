// Extra trust for libcurl: the certificates of a PEM file (a private
// network's CA, a test's throwaway CA) trusted on top of the system's store,
// never instead of it. Certificate and host name checks stay on.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace zent::http {

// The TLS options (CURLOPT_SSL_OPTIONS) of every transfer on this host.
// Windows: best-effort revocation checks. Antivirus HTTPS scanning and
// firewalls that block the revocation lists' hosts leave Schannel unable to
// tell a certificate's status (CRYPT_E_NO_REVOCATION_CHECK,
// CRYPT_E_REVOCATION_OFFLINE), and a strict check would then refuse every
// request; a certificate known to be revoked is still refused. Elsewhere
// none: OpenSSL's libcurl checks no revocation by default.
long SSLOptions();

// Sets SSLOptions on `h`; after curl_easy_reset too. Fails when this
// libcurl cannot take them, rather than connecting without them.
Error ApplySSLOptions(CURL* h);

class ExtraCA {
 public:
  // Reads every certificate of a PEM file. Errors: "ca_file <path>: ..."
  // when the file cannot be read or holds no certificate.
  static Result<std::shared_ptr<const ExtraCA>> Load(const std::string& path);
  ~ExtraCA();
  ExtraCA(const ExtraCA&) = delete;
  ExtraCA& operator=(const ExtraCA&) = delete;

  // Makes handle `h` trust these certificates besides the system's; the
  // ExtraCA must outlive every transfer of `h`. Fails when this libcurl's
  // TLS library cannot take them, rather than connecting without them.
  Error Apply(CURL* h) const;

 private:
  struct Certs;
  explicit ExtraCA(std::unique_ptr<Certs> certs);
  // The OpenSSL half adds the certificates from libcurl's context callback.
  static CURLcode addToContext(CURL* h, void* ssl_ctx, void* self);
  std::unique_ptr<Certs> certs_;
};

}  // namespace zent::http
