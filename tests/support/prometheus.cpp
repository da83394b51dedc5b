#include "support/prometheus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/eventually.h"
#include "support/httpsmirror.h"

namespace zent::testing {

namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

HTTPReply RawHTTP(int port, std::string_view request, std::chrono::milliseconds timeout) {
  HTTPReply reply;
  int fd = connectLoopback(port);
  if (fd < 0) return reply;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || !raw.starts_with("HTTP/1.")) return reply;
  reply.head = raw.substr(0, headEnd);
  reply.body = raw.substr(headEnd + 4);
  reply.status = std::atoi(raw.c_str() + 9);
  return reply;
}

HTTPReply HTTPGet(int port, std::string_view target) {
  return RawHTTP(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target));
}

Prometheus::Prometheus(const std::string& target) : port_(FreeLoopbackPort()) {
  WriteFile(dir_ / "prometheus.yml", fmt::format("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                 "scrape_configs:\n  - job_name: zent\n    static_configs:\n"
                                                 "      - targets: ['{}']\n",
                                                 target));
  server_ = std::make_unique<TestProgram>(
      std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + (dir_ / "prometheus.yml").string(),
                               "--storage.tsdb.path=" + (dir_ / "data").string(),
                               fmt::format("--web.listen-address=127.0.0.1:{}", port_)},
      ErrorTo{ErrorTo::File, (dir_ / "prometheus.log").string()});
}

bool Prometheus::Ready(std::chrono::milliseconds timeout) {
  return server_->Started() && Eventually([&] { return HTTPGet(port_, "/-/ready").status == 200; }, timeout);
}

Json Prometheus::Query(std::string_view expr) {
  HTTPReply r = HTTPGet(port_, "/api/v1/query?query=" + percentEncode(expr));
  Json body = Json::parse(r.body, nullptr, false);
  if (r.status != 200 || body.is_discarded() || body.value("status", "") != "success") return nullptr;
  return body["data"]["result"];
}

bool Prometheus::WaitForValue(std::string_view expr, double want, std::chrono::milliseconds timeout) {
  return Eventually(
      [&] {
        Json result = Query(expr);
        if (!result.is_array() || result.empty()) return false;
        return std::stod(result[0]["value"][1].get<std::string>()) == want;
      },
      timeout);
}

std::string Prometheus::Log() const { return ReadFile(dir_ / "prometheus.log"); }

}  // namespace zent::testing
