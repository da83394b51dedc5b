// An HTTPS server of the tests' own on 127.0.0.1, for what a real server
// never does: a reset in mid-body, a stall, a wrong Content-Range, no
// length, redirect chains. Its certificate comes from a TestCA, so a client
// that trusts the CA talks to it as to nginx. HTTP/1.1 only.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/httpsmirror.h"
#include "support/rawserver.h"

namespace zent::testing {

// One connection after the TLS handshake, handed to the handler on a
// thread of its own.
class TlsConn {
 public:
  TlsConn(SSL* ssl, RawConn& raw) : ssl_(ssl), raw_(raw) {}
  // The head of the next request, up to the blank line; empty when the
  // peer closed the connection first.
  std::string ReadRequest();
  bool Write(std::string_view data);
  // Ends the connection with a TCP reset (no TLS close) when the handler
  // returns, once the peer's system has received everything written.
  void Reset();
  bool WasReset() const { return reset_; }
  // Marks the connection to be closed (TLS close, then FIN) when the handler
  // returns: everything written reaches the peer first.
  void End() { ended_ = true; }
  bool Ended() const { return ended_ || reset_; }
  // Blocks until the peer closes the connection or the server stops.
  void WaitClosed();

 private:
  SSL* ssl_;
  RawConn& raw_;
  std::string pending_;
  bool reset_ = false;
  bool ended_ = false;
};

// The path of a request head ("GET /a/b HTTP/1.1" gives "/a/b").
std::string RequestPath(std::string_view head);
// A header's value in a request head (name in any case); nullopt when absent.
std::optional<std::string> RequestHeader(std::string_view head, std::string_view name);

class TlsServer {
 public:
  using Handler = std::function<void(TlsConn&)>;
  TlsServer(const TestCA& ca, Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool Ok() const { return ctx_ != nullptr; }
  int port() const { return raw_->port(); }
  // "https://<host>:<port>"; host is one of kTestHosts or 127.0.0.1.
  std::string url(std::string_view host = "localhost") const;
  int connections() const { return raw_->connections(); }

 private:
  SSL_CTX* ctx_ = nullptr;
  Handler handler_;
  std::unique_ptr<RawServer> raw_;
};

// A download for zent-fetch that stays under way until it is stopped:
// nginx serves the SHA256SUMS that pins the file, and the file's own server
// sends the head and its first bytes, then nothing more.
class StalledDownload {
 public:
  explicit StalledDownload(std::string name);
  // nginx answered and the file's server listens; Error() says why not.
  bool Ok() const { return sums_.Started() && server_->Ok(); }
  std::string Error() const { return sums_.Error(); }
  // What a client must trust.
  std::string CAFile() const { return sums_.CAFile(); }
  // zent-fetch's flags for this download: the configuration at `config`,
  // the file to `dest` (paths as the program sees them).
  std::vector<std::string> FetchArgs(const std::string& config, const std::string& dest) const;

 private:
  std::string name_;
  std::string file_;
  HttpsMirror sums_;
  std::unique_ptr<TlsServer> server_;
};

}  // namespace zent::testing
