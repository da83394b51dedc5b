#include "support/httpsmirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "support/child.h"

namespace zent::testing {

namespace fs = std::filesystem;

namespace {

// A program found on PATH (TestProgram starts paths, not names).
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "/usr/bin:/bin", ":")) {
    fs::path p = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  for (const char* dir : {"/usr/sbin", "/sbin"}) {  // nginx lives here, off a user's PATH
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return name;
}

// Runs a program to its end; true when it exited with 0. Its error output
// is appended to `log`.
bool runQuiet(std::vector<std::string> args, const fs::path& log) {
  args[0] = onPath(args[0]);
  TestProgram p(args, ErrorTo{ErrorTo::File, log.string()});
  if (!p.Started()) return false;
  p.CloseInput();
  return p.Wait() == 0;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The path of the requests Requests() makes to learn that nginx has
// written every earlier line; they are left out of what it returns.
constexpr std::string_view kSettlePath = "/.settled/";

std::string nginxConfig(const fs::path& dir, const fs::path& root, int port, int settlePort, const fs::path& cert,
                        const fs::path& key) {
  // One foreground process; every path it writes is in `dir`.
  return fmt::format(R"(daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format requests '$request_method $request_uri $server_protocol $status range=$http_range';
  access_log {dir}/access.log requests;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    server_name _;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
  }}
  server {{
    listen 127.0.0.1:{settle};
    location / {{ return 204; }}
  }}
}}
)",
                     fmt::arg("dir", dir.string()), fmt::arg("root", root.string()), fmt::arg("port", port), fmt::arg("settle", settlePort),
                     fmt::arg("cert", cert.string()), fmt::arg("key", key.string()));
}

}  // namespace

TestCA::TestCA(const fs::path& dir) : dir_(dir), cert_(dir / "ca.pem"), key_(dir / "ca.key") {
  fs::create_directories(dir_);
  ok_ = runQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=zent test CA",
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 dir_ / "openssl.log");
}

std::pair<fs::path, fs::path> TestCA::Issue(const std::string& stem) const {
  fs::path cert = dir_ / (stem + ".pem"), key = dir_ / (stem + ".key"), csr = dir_ / (stem + ".csr");
  fs::path ext = dir_ / (stem + ".ext");
  if (fs::exists(cert) && fs::exists(key)) return {cert, key};  // issued before
  std::string san = "IP:127.0.0.1";
  for (const auto& h : kTestHosts) san += ",DNS:" + h;
  WriteFile(ext, "subjectAltName=" + san +
                     "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  fs::path log = dir_ / "openssl.log";
  bool ok = ok_ &&
            runQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=localhost"},
                     log) &&
            runQuiet({"openssl", "x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey", key_.string(),
                      "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", ext.string()},
                     log);
  if (!ok) return {};
  return {cert, key};
}

HttpsMirror::HttpsMirror() {
  ca_ = std::make_unique<TestCA>(dir_ / "ca");
  root_ = dir_ / "root";
  fs::create_directories(root_);
  auto [cert, key] = ca_->Issue("server");
  if (cert.empty()) {
    error_ = "openssl could not make the certificates: " + ReadFile(dir_ / "ca" / "openssl.log");
    return;
  }
  // The port may be taken between the probe and nginx's bind: try again.
  for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
    port_ = FreeLoopbackPort();
    do settlePort_ = FreeLoopbackPort();
    while (settlePort_ == port_);
    fs::path conf = dir_ / "nginx.conf";
    WriteFile(conf, nginxConfig(dir_.path(), root_, port_, settlePort_, cert, key));
    nginx_ = std::make_unique<TestProgram>(
        std::vector<std::string>{onPath("nginx"), "-p", dir_.path().string(), "-e", (dir_ / "error.log").string(), "-c",
                                 conf.string()},
        ErrorTo{ErrorTo::File, (dir_ / "stderr.log").string()});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (nginx_->Started() && std::chrono::steady_clock::now() < deadline) {
      if (accepts(port_) && accepts(settlePort_)) {
        started_ = true;
        break;
      }
      if (fs::exists(dir_ / "error.log") && ReadFile(dir_ / "error.log").find("emerg") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!started_) {
      error_ = "nginx did not start: " + ReadFile(dir_ / "error.log");
      nginx_.reset();  // kills and reaps it
      fs::remove(dir_ / "error.log");
    }
  }
}

HttpsMirror::~HttpsMirror() { nginx_.reset(); }

std::string HttpsMirror::Base() const { return BaseFor("localhost"); }
std::string HttpsMirror::BaseFor(std::string_view host) const { return fmt::format("https://{}:{}", host, port_); }

void HttpsMirror::Put(const std::string& rel, const std::string& content) const {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  WriteFile(p, content);
}

void HttpsMirror::PutWithSums(const std::string& dir, const std::map<std::string, std::string>& files) const {
  for (const auto& [name, content] : files) Put(dir + "/" + name, content);
  Put(dir + "/SHA256SUMS", SumsText(files));
}

std::vector<std::string> HttpsMirror::Requests() const {
  // nginx writes a request's line after the client may already have the
  // whole answer. A request of our own, answered by the same single event
  // loop after every earlier one, marks the point up to which the log is
  // complete once its own line is there.
  const std::string marker = fmt::format("{}{}", kSettlePath, ++settled_);
  sendSettle(marker);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    bool marked = false;
    std::ifstream in(dir_ / "access.log");
    for (std::string line; std::getline(in, line);) {
      if (line.find(std::string(" ") + std::string(kSettlePath)) == std::string::npos) {
        lines.push_back(line);
      } else if (line.find(" " + marker + " ") != std::string::npos) {
        marked = true;
      }
    }
    if (marked || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return lines;
}

void HttpsMirror::sendSettle(const std::string& path) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(settlePort_));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

std::string SumsText(const std::map<std::string, std::string>& files) {
  std::string text;
  for (const auto& [name, content] : files) text += sha256Hex(content) + "  " + name + "\n";
  return text;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace zent::testing
