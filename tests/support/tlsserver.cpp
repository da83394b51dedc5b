#include "support/tlsserver.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace zent::testing {

std::string TlsConn::ReadRequest() {
  char buf[4096];
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  return head;
}

bool TlsConn::Write(std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TlsConn::Reset() {
  reset_ = true;
  // A reset throws away whatever the kernel has not sent yet: wait (at most
  // 2 s) until the peer has everything written so far.
  for (int i = 0; i < 2000; ++i) {
    int unsent = 0;
    if (::ioctl(raw_.fd(), SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  raw_.Reset();
}

void TlsConn::WaitClosed() {
  char buf[4096];
  while (SSL_read(ssl_, buf, sizeof buf) > 0) {
  }
}

std::string RequestPath(std::string_view head) {
  size_t a = head.find(' ');
  if (a == std::string_view::npos) return {};
  size_t b = head.find(' ', a + 1);
  return std::string(head.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
}

std::optional<std::string> RequestHeader(std::string_view head, std::string_view name) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    size_t colon = line.find(':');
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = next;
  }
  return std::nullopt;
}

TlsServer::TlsServer(const TestCA& ca, Handler handler) : handler_(std::move(handler)) {
  // SSL_write to a peer that has gone raises SIGPIPE, which would end the
  // test program: the write's error is what the handlers look at instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto [cert, key] = ca.Issue("tlsserver");
  if (cert.empty()) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    return;
  }
  ctx_ = ctx;
  raw_ = std::make_unique<RawServer>([this](RawConn& raw) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, raw.fd());
    if (SSL_accept(ssl) == 1) {
      TlsConn conn(ssl, raw);
      handler_(conn);
      if (!conn.WasReset()) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });
}

TlsServer::~TlsServer() {
  raw_.reset();  // joins every handler first
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string TlsServer::url(std::string_view host) const { return fmt::format("https://{}:{}", host, port()); }

StalledDownload::StalledDownload(std::string name) : name_(std::move(name)), file_(Payload(100'000, 7)) {
  sums_.PutWithSums("shard0", {{name_, file_}});
  server_ = std::make_unique<TlsServer>(sums_.CA(), [this](TlsConn& c) {
    c.ReadRequest();
    c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", file_.size()) + file_.substr(0, 10));
    c.WaitClosed();
  });
}

std::vector<std::string> StalledDownload::FetchArgs(const std::string& config, const std::string& dest) const {
  return {"-config", config, "-name", name_, "-sha256", SumsText({{name_, file_}}).substr(0, 64), "-sums",
          sums_.Base() + "/shard0/SHA256SUMS", "-url", server_->url() + "/file", "-dest", dest};
}

}  // namespace zent::testing
