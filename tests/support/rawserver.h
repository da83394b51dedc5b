// A bare TCP server on 127.0.0.1 for tests that need a peer misbehaving in
// ways a real server never would: garbage replies, a reset in mid-body, a
// connection accepted and never answered.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zent::testing {

// One accepted connection, handed to the server's handler on its own thread.
class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}
  // The socket, for a protocol layered on top (TLS).
  int fd() const { return fd_; }
  // Reads one HTTP request: the head up to the blank line and a body of
  // Content-Length bytes. Empty when the peer closed first.
  std::string ReadRequest();
  bool Write(std::string_view data);
  // Makes the connection end with a TCP reset, instead of an orderly close,
  // when the handler returns.
  void Reset();
  // Blocks until the peer closes the connection or the server stops.
  void WaitClosed();

 private:
  int fd_;
  std::string pending_;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConn&)>;
  explicit RawServer(Handler handler);
  // Stops accepting, shuts every open connection down and joins the handlers.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

 private:
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A complete HTTP/1.1 response with Content-Length and Connection: close.
std::string HttpResponse(int status, std::string_view body,
                         std::string_view content_type = "application/json");

}  // namespace zent::testing
