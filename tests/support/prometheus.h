// A real Prometheus server (Debian's `prometheus`) started by a test on
// loopback, scraping one target every second, and a bare HTTP/1.1 client for
// the requests a scraper would make and the ones it never would.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "support/child.h"
#include "support/support.h"

namespace zent::testing {

struct HTTPReply {
  int status = 0;  // 0: no answer
  std::string head, body;
};

// Sends `request` as it is over a new connection to 127.0.0.1:`port` and
// reads until the peer closes or `timeout` passes.
HTTPReply RawHTTP(int port, std::string_view request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
HTTPReply HTTPGet(int port, std::string_view target);

class Prometheus {
 public:
  // Scrapes `target` ("127.0.0.1:9835") at /metrics every second.
  explicit Prometheus(const std::string& target);
  // False when the server did not come up; Log() says why.
  bool Ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The result vector of an instant query, or null when it failed.
  Json Query(std::string_view expr);
  // Waits until the query's first sample has `want` as its value.
  bool WaitForValue(std::string_view expr, double want, std::chrono::milliseconds timeout);
  std::string Log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<TestProgram> server_;
};

}  // namespace zent::testing
