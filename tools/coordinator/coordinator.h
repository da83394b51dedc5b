// The reference coordinator: a small HTTP server on loopback that speaks the
// worker's protocol, checks every request's signature and timestamp, keeps
// registered workers in memory and hands out jobs from a fixed queue. It is
// what the tests talk to, and how a developer runs the worker end to end on
// one machine.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "signer/signer.h"

namespace zent::coordinator {

struct Config {
  // Jobs handed out in order, each {"id", "task_type", "payload"}.
  std::vector<Json> jobs;
  // When set, registrations are answered with this status and body...
  std::optional<int> refuse_status;
  std::string refuse_body;
  // ...this many times (all of them when unset), then accepted.
  std::optional<int> refuse_times;
  // Largest accepted difference between a request's ts and this clock.
  int64_t max_skew_sec = 300;
  // Unix seconds; the system clock when empty.
  std::function<int64_t()> now;
};

struct Reply {
  int status = 200;
  std::string body;  // JSON, or empty for 204
};

// The protocol without the transport, so it can be driven directly.
class Coordinator {
 public:
  explicit Coordinator(Config config);

  // `target` is the request target: path and query.
  Reply Handle(std::string_view method, std::string_view target, std::string_view body);

  // What the coordinator holds, for GET /state.
  Json State() const;

  // Adds a job to the end of the queue, as a job of the configuration.
  void Enqueue(Json job);

 private:
  Reply OnRegister(const Json& body);
  Reply OnHeartbeat(const Json& body);
  Reply OnPollJob(const std::map<std::string, std::string>& query);
  Reply OnResult(const Json& body);
  Reply OnBenchmark(const Json& body);
  Reply OnEnqueue(const Json& body);

  int64_t Now() const;
  // Checks the timestamp and the signature of `text` and gives the signer.
  Result<signer::AddressBytes> Verify(std::string_view text, std::string_view sig, int64_t ts) const;
  // As Verify, and the signer must be the address `worker_id` registered with.
  Error VerifyWorker(std::string_view text, std::string_view sig, int64_t ts, const std::string& worker_id) const;

  Config config_;
  mutable std::mutex mu_;
  int refused_ = 0;
  std::deque<Json> queue_;
  std::map<std::string, std::string> workers_;   // worker ID -> checksummed address
  std::map<std::string, Json> heartbeats_;       // worker ID -> last heartbeat body
  std::map<int64_t, std::string> assigned_;      // job ID -> worker ID
  std::map<int64_t, std::string> results_;       // job ID -> result text
  std::map<std::string, Json> benchmarks_;       // worker ID -> {"hash", "score"}
};

// Serves a Coordinator over HTTP/1.1, one thread per connection.
class Server {
 public:
  explicit Server(Coordinator& coordinator);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host`:`port` (0 lets the system choose) and starts serving;
  // returns the port.
  Result<int> Start(const std::string& host, int port);
  // Stops accepting, closes open connections and joins every thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zent::coordinator
