// The worker's only channel to the coordinator: five signed JSON calls
// (register, heartbeat, job poll, result, benchmark) and the worker's Status
// record that each heartbeat carries. One Client is shared by the
// registration service, the heartbeat loop, the job loop and the benchmark;
// every call may run concurrently with the others and with the setters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "signer/signer.h"

namespace zent::client {

struct Status {
  std::string GPUModel{};
  int64_t VRAMMB = 0;
  std::string Version{};
  bool Busy = false;
  std::string State{};
  bool Background = false;
  bool Autostart = false;
  std::vector<std::string> Capabilities{};
  bool Mining = false;
  int64_t HashrateHps = 0;
  std::string MiningState{};
  std::string MiningError{};
  std::string FAHState{};
  std::string FAHError{};
  std::string GPUDetect{};
  std::string Driver{};
  int64_t UptimeSec = 0;
  std::string LaunchMode{};
};

// The kinds of paid job this worker knows how to run.
inline constexpr std::string_view kTaskTypes[] = {"llama_cpp", "blender_render"};
// A task type as counted and labelled: one of kTaskTypes, else "other", so
// a coordinator that invents types cannot grow the worker's figures.
std::string_view TaskTypeLabel(std::string_view taskType);
// What is kept of a task type (kTaskTypes are far shorter) and of an error
// text from the coordinator.
inline constexpr size_t kTaskTypeLimit = 64;
inline constexpr size_t kErrorTextLimit = 512;

struct Job {
  int64_t ID = 0;
  // At most kTaskTypeLimit bytes of what the coordinator sent.
  std::string TaskType{};
  // The task's own JSON text, as the coordinator sent it inside a string.
  std::string Payload{};
};

// A registration answered with a status other than 200; carried as the
// detail of the Error that Register returns (err.As<RegisterError>()).
struct RegisterError {
  int Status = 0;
  // At most 512 bytes of the reply, white space trimmed.
  std::string Body{};
  // "register status %d: %s"
  std::string Error() const;
  // 400-499: the coordinator refused; retrying at once is pointless.
  bool Rejected() const { return Status >= 400 && Status <= 499; }
};

struct BenchmarkResult {
  double Score = 0;  // tokens per second
  std::string Hash{};  // 64 lower-case hex digits
};

struct ActivityState {
  bool busy = false;
  std::string state{};
};

// The state word a heartbeat carries: "busy" while a paid job or the
// benchmark runs, "owner" outside a platform slot or while the owner's own
// programs use the GPU, then "mining", "folding" or "idle". Busy only for
// paid work and owner slots: owner use pauses idle work, not paid jobs.
ActivityState Activity(bool executing, bool platformSlot, bool mining, bool folding, bool ownerUse = false);

// The first 512 bytes of a reply body, white space trimmed at both ends.
std::string readBody(const http::Response& response);

// What a Client needs besides its endpoint and identity; the defaults are the
// worker's. Tests put in short time-outs, instant waits and other clocks.
struct Options {
  // Overall limit of one request: connection, request, headers and body.
  Duration timeout = std::chrono::seconds(20);
  // The waits between registration attempts; true when the full wait passed.
  std::function<bool(const Context&, Duration)> sleep = SleepCtx;
  // Unix time in whole seconds for the `ts` of each request.
  std::function<int64_t()> now;
  // Signs a request text; defaults to the Signer's SignText.
  std::function<Result<std::string>(std::string_view)> sign;
  // A PEM file trusted besides the system's store (the deployment's
  // ca_file); empty for the system's store alone.
  std::string caFile;
};

class Client {
 public:
  // `sig` must outlive the Client. Every trailing "/" of `serverEndpoint` is
  // removed. No request is made.
  Client(std::string_view serverEndpoint, const signer::Signer& sig, std::string workerID, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const Options& options() const { return options_; }

  void SetStatus(Status status);
  void SetPresence(bool background, bool autostart);
  void SetState(std::string state);
  // The stored hash rate is 0 when mining is off or the rate is negative.
  void SetRuntime(bool miningOn, int64_t hashrateHps, std::string miningState, std::string miningError,
                  std::string fahState, std::string fahError);
  void setBusy(bool busy);
  // A copy of the status with the defaults filled in and the uptime computed.
  Status snapshot() const;

  // Up to three attempts with waits of 1, 2 and 3 s after each failure; a
  // 4xx answer ends at once. A refusal carries a RegisterError.
  [[nodiscard]] Error Register(const Context& ctx, std::string_view gpuModel, int64_t vramMB,
                               std::string_view driver);
  [[nodiscard]] Error Heartbeat(const Context& ctx);
  // One heartbeat at once and one every `every` (30 s when not positive)
  // until `ctx` ends; `busy`, when given, is asked before each beat, and
  // `beaten`, when given, hears each beat's outcome.
  void HeartbeatLoop(const Context& ctx, Duration every, const std::function<bool()>& busy,
                     const std::function<void(const Error&)>& beaten = {});
  // No job: an empty optional.
  [[nodiscard]] Result<std::optional<Job>> PollJob(const Context& ctx);
  [[nodiscard]] Error SubmitResult(const Context& ctx, int64_t jobID, std::string_view result);
  [[nodiscard]] Error ReportBenchmark(const Context& ctx, const BenchmarkResult& result);

 private:
  Result<http::Response> post(const Context& ctx, std::string_view path, std::string body, size_t max_body) const;
  int64_t now() const;
  Result<std::string> sign(std::string_view text) const;

  std::string endpoint_;
  // Every call goes over it: a poll or a heartbeat reuses the connection
  // (and TLS session) the one before left open.
  mutable http::Channel channel_;
  const signer::Signer& sig_;
  std::string workerID_;
  Options options_;
  Clock::time_point started_;
  mutable std::mutex mu_;
  Status status_;
};

// New of the worker's start-up: a Client on the heap, shared by its services.
std::unique_ptr<Client> New(std::string_view serverEndpoint, const signer::Signer& sig, std::string workerID,
                            Options options = {});

}  // namespace zent::client
