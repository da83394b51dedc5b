// HTTPS download servers for tests: a throwaway certificate authority made
// with openssl, and a real nginx serving a directory the test fills, over
// HTTP/2 and HTTP/1.1 with byte ranges, on a free loopback port.
//
// Typical use (a substitute package served like the real mirrors):
//
//   testing::HttpsMirror mirror;                 // own CA, own nginx
//   ASSERT_TRUE(mirror.Started()) << mirror.Error();
//   mirror.PutWithSums("shard0", {{"pkg.tar.gz", bytes}});
//   net.Mirrors = {mirror.Base() + "/downloads", ...};
//   net.CAFile = mirror.CAFile();
//
// Everything lives in a temporary directory of its own (configuration, pid
// file, logs, certificates); nginx runs in the foreground as a child of the
// test, in one process, and is killed when the HttpsMirror goes. The
// system's nginx configuration is never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/support.h"

namespace zent::testing {

class TestProgram;

// The host names every certificate of a TestCA is valid for, besides
// 127.0.0.1: "localhost" and three names below it that resolve to the
// loopback address without DNS, so redirect tests can use several hosts.
inline const std::vector<std::string> kTestHosts = {"localhost", "mirror1.localhost", "mirror2.localhost",
                                                    "other.localhost"};

// A self-signed CA (EC P-256) in `dir`, made with the openssl program.
class TestCA {
 public:
  explicit TestCA(const std::filesystem::path& dir);
  bool Ok() const { return ok_; }
  // The CA certificate, PEM: what a client must trust.
  const std::filesystem::path& CertFile() const { return cert_; }
  // A server certificate and key for kTestHosts and 127.0.0.1, signed by
  // this CA, written as <stem>.pem and <stem>.key in the CA's directory.
  // The same stem gives the same files again. Empty paths when openssl
  // failed.
  std::pair<std::filesystem::path, std::filesystem::path> Issue(const std::string& stem) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  bool ok_ = false;
};

class HttpsMirror {
 public:
  HttpsMirror();
  ~HttpsMirror();
  HttpsMirror(const HttpsMirror&) = delete;
  HttpsMirror& operator=(const HttpsMirror&) = delete;

  // nginx answered on its port. When false, Error() says why.
  bool Started() const { return started_; }
  std::string Error() const { return error_; }

  int Port() const { return port_; }
  // "https://localhost:<port>"; any of kTestHosts works in its place.
  std::string Base() const;
  std::string BaseFor(std::string_view host) const;
  // The served directory: Root()/a/b is Base() + "/a/b".
  const std::filesystem::path& Root() const { return root_; }
  // The CA that signed nginx's certificate (PEM), and the CA itself.
  std::string CAFile() const { return ca_->CertFile().string(); }
  const TestCA& CA() const { return *ca_; }

  // Writes Root()/rel, creating its directories.
  void Put(const std::string& rel, const std::string& content) const;
  // Writes the files into Root()/dir and a SHA256SUMS there listing them
  // ("<sha256>  <name>" lines), replacing any earlier list.
  void PutWithSums(const std::string& dir, const std::map<std::string, std::string>& files) const;

  // One line per request served so far: "<method> <uri> <protocol> <status>
  // range=<Range header or ->", in order. Every request answered before
  // the call is in it.
  std::vector<std::string> Requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<TestCA> ca_;
  std::filesystem::path root_;
  std::unique_ptr<TestProgram> nginx_;
  void sendSettle(const std::string& path) const;

  int port_ = 0;
  int settlePort_ = 0;
  mutable int settled_ = 0;
  bool started_ = false;
  std::string error_;
};

// SHA256SUMS text for `files`.
std::string SumsText(const std::map<std::string, std::string>& files);

// n bytes that do not repeat in any short period, the same for the same seed.
inline std::string Payload(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace zent::testing
