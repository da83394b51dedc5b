// The worker's figures for Prometheus: off unless the owner names an
// address (metrics.listen), then `GET /metrics` in Prometheus's text format
// 0.0.4 on that address and nothing else. The families are built with
// prometheus-cpp from one sample of the worker's status, taken at each
// scrape; nothing in them names a key, a signature or a secret.
//
// Bound to a loopback address, it answers /metrics only to requests whose
// Host names a loopback host ("localhost", a name below it, 127.0.0.0/8,
// ::1) or that carry none: a web page that rebinds a name of its own to
// 127.0.0.1 gets 403.
//
// The server answers on one thread of its own: every read and write is
// asynchronous with a deadline, the request head is bounded and so is the
// number of connections, so a slow or hostile client costs a socket until
// its deadline and never holds up the worker or another scrape.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "status/status.h"

namespace zent::metrics {

struct JobFigures {
  int64_t done = 0;
  int64_t failed = 0;
  double seconds = 0;
};

// The process's own use of the machine.
struct ProcessUsage {
  int64_t residentBytes = 0;
  double cpuSeconds = 0;
};
ProcessUsage CurrentUsage();

struct Sample {
  status::Snapshot status{};
  int64_t heartbeatsSent = 0;
  int64_t heartbeatsFailed = 0;
  std::map<std::string, JobFigures> jobs{};  // by job kind
  ProcessUsage usage{};
};

// The exposition of one sample in the text format 0.0.4.
std::string Render(const Sample& sample);
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct ServerOptions {
  // host:port; a bare port or ":port" means loopback, which is also what
  // the default configuration names.
  std::string listen{};
  // The exposition of the moment; called on the server's thread.
  std::function<std::string()> render{};
  size_t maxHeaderBytes = 8 * 1024;
  int maxConnections = 16;
  // How long one connection may take to send its request and read the
  // answer before it is closed.
  Duration deadline = std::chrono::seconds(5);
};

class Server {
 public:
  ~Server();
  // Listens and starts serving; the error names the address it could not
  // use.
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  // The address actually bound ("127.0.0.1:9835"), with the port chosen by
  // the system when the setting asked for port 0.
  std::string Address() const;
  // Closes the listener and every connection and ends the thread.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port", "[v6]:port", ":port" or "port"; an empty host is
// loopback. Errors say what is wrong with the setting.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
};
Result<Endpoint> ParseListen(std::string_view listen);

}  // namespace zent::metrics
