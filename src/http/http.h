// A small HTTP client over libcurl for the worker's calls to outside services:
// one request in, status and body out. Every transfer is bounded by the
// caller's Context (cancelling it aborts the transfer in flight within a few
// milliseconds) and by an optional overall time-out covering connection,
// request, response headers and body together. Safe to use from many threads
// at once: each request has its own handles, or a Channel's handles while it
// runs.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zent::http {

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given; nothing else is added apart from what HTTP itself needs
  // (Host, Content-Length) and curl's "Accept: */*".
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Overall limit for the whole exchange; zero means none.
  Duration timeout{0};
  // Keep at most this many bytes of the response body. The transfer stops
  // once the limit is reached; what was kept is returned without error.
  size_t max_body = std::numeric_limits<size_t>::max();
  // A PEM file of certificates trusted besides the system's store (the
  // deployment's ca_file); empty for the system's store alone.
  std::string ca_file{};
};

struct Response {
  int status = 0;
  std::string body{};
  // The body went on past max_body.
  bool truncated = false;
  // Set when the response headers arrived but the body then failed (reset,
  // time-out, cancellation); `body` holds what arrived before that.
  Error body_error;
};

// Sends one request and follows redirects (at most 10, HTTP and HTTPS only;
// a request begun on HTTPS only to HTTPS, else "redirect must use https").
// Fails only when no response arrived; errors read like
// `Post "http://host/path": context deadline exceeded`, and a cancellation or
// deadline keeps ErrCanceled or ErrDeadlineExceeded as the cause.
Result<Response> Do(const Context& ctx, const Request& req);

// Requests to one service that come again and again (the coordinator's
// polls and heartbeats): a request leaves its connection open for the next
// one made through the same Channel, for as long as the server keeps it, so
// a poll costs no new connection and no TLS handshake; a new connection
// resumes an earlier TLS session. Each request behaves as Do. Safe from
// many threads at once: requests that overlap use connections of their own.
class Channel {
 public:
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Result<Response> Do(const Context& ctx, const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zent::http
