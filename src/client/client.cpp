#include "client/client.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "base/ticker.h"
#include "client/decode.h"
#include "digest/digest.h"

namespace zent::client {
namespace {

using namespace std::chrono_literals;

// Error bodies are read this far, as the coordinator's texts are short.
constexpr size_t kErrorBodyLimit = kErrorTextLimit;
// Replies that are decoded. Far above any real acknowledgement or job, and
// low enough that a broken peer cannot make the worker buffer without end.
constexpr size_t kReplyLimit = 16 << 20;

// Go's url.QueryEscape: spaces as "+", everything but letters, digits and
// "-_.~" percent-encoded.
std::string FormEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The acknowledgement reply: missing members read as false and empty.
struct Ack {
  bool ok = false;
  std::string error;
};

Error DecodeAck(const http::Response& res, Ack& ack) {
  Error err = DecodeReply(res, "ack", {{"ok", &ack.ok}, {"error", &ack.error}});
  // The reply may be large; its error text ends up in the log and the
  // status record.
  ack.error = Truncate(ack.error, kErrorTextLimit);
  return err;
}

}  // namespace

std::string_view TaskTypeLabel(std::string_view taskType) {
  for (std::string_view known : kTaskTypes) {
    if (taskType == known) return known;
  }
  return "other";
}

std::string RegisterError::Error() const { return fmt::format("register status {}: {}", Status, Body); }

ActivityState Activity(bool executing, bool platformSlot, bool mining, bool folding, bool ownerUse) {
  if (executing) return {true, "busy"};
  if (!platformSlot) return {true, "owner"};
  if (ownerUse) return {false, "owner"};
  if (mining) return {false, "mining"};
  if (folding) return {false, "folding"};
  return {false, "idle"};
}

std::string readBody(const http::Response& response) {
  std::string_view body = response.body;
  return std::string(TrimSpace(body.substr(0, std::min(body.size(), kErrorBodyLimit))));
}

Client::Client(std::string_view serverEndpoint, const signer::Signer& sig, std::string workerID, Options options)
    : sig_(sig), workerID_(std::move(workerID)), options_(std::move(options)), started_(Clock::now()) {
  while (serverEndpoint.ends_with('/')) serverEndpoint.remove_suffix(1);
  endpoint_ = std::string(serverEndpoint);
}

std::unique_ptr<Client> New(std::string_view serverEndpoint, const signer::Signer& sig, std::string workerID,
                            Options options) {
  return std::make_unique<Client>(serverEndpoint, sig, std::move(workerID), std::move(options));
}

void Client::SetStatus(Status status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void Client::SetPresence(bool background, bool autostart) {
  std::lock_guard lock(mu_);
  status_.Background = background;
  status_.Autostart = autostart;
}

void Client::SetState(std::string state) {
  std::lock_guard lock(mu_);
  status_.State = std::move(state);
}

void Client::SetRuntime(bool miningOn, int64_t hashrateHps, std::string miningState, std::string miningError,
                        std::string fahState, std::string fahError) {
  std::lock_guard lock(mu_);
  status_.Mining = miningOn;
  status_.HashrateHps = miningOn && hashrateHps > 0 ? hashrateHps : 0;
  status_.MiningState = std::move(miningState);
  status_.MiningError = std::move(miningError);
  status_.FAHState = std::move(fahState);
  status_.FAHError = std::move(fahError);
}

void Client::setBusy(bool busy) {
  std::lock_guard lock(mu_);
  status_.Busy = busy;
}

Status Client::snapshot() const {
  Status s;
  {
    std::lock_guard lock(mu_);
    s = status_;
  }
  auto fill = [](std::string& field, std::string_view fallback) {
    if (field.empty()) field = fallback;
  };
  fill(s.Version, RunningVersion());
  fill(s.State, "idle");
  fill(s.GPUDetect, "none");
  fill(s.MiningState, "off");
  fill(s.FAHState, "off");
  fill(s.LaunchMode, "console");
  s.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
  return s;
}

int64_t Client::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> Client::sign(std::string_view text) const {
  return options_.sign ? options_.sign(text) : sig_.SignText(text);
}

Result<http::Response> Client::post(const Context& ctx, std::string_view path, std::string body,
                                    size_t max_body) const {
  return channel_.Do(ctx, {.method = "POST",
                        .url = endpoint_ + std::string(path),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = std::move(body),
                        .timeout = options_.timeout,
                        .max_body = max_body,
                        .ca_file = options_.caFile});
}

Error Client::Register(const Context& ctx, std::string_view gpuModel, int64_t vramMB, std::string_view driver) {
  const std::string addr = sig_.AddressHex();
  Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const int64_t ts = now();
    auto sig = sign(fmt::format("ZENT-GPU-REG:{}:{}:{}", addr, workerID_, ts));
    if (!sig) return sig.error();
    Json body = {{"addr", addr}, {"driver", driver}, {"gpuModel", gpuModel}, {"sig", *sig},
                 {"ts", ts},     {"vramMB", vramMB}, {"workerId", workerID_}};
    auto res = post(ctx, "/api/gpu/register", MarshalJSON(body), kErrorBodyLimit);
    if (!res) {
      last = res.error();
    } else if (res->status == 200) {
      return {};
    } else {
      RegisterError refused{res->status, readBody(*res)};
      last = Error::WithDetail(refused.Error(), refused);
      if (refused.Rejected()) return last;
    }
    if (!options_.sleep(ctx, attempt * 1s)) {
      Error why = ctx.Err();
      return why ? why : last;
    }
  }
  return last;
}

Error Client::Heartbeat(const Context& ctx) {
  const int64_t ts = now();
  auto sig = sign(fmt::format("ZENT-GPU-HB:{}:{}", workerID_, ts));
  if (!sig) return sig.error();
  const Status s = snapshot();
  Json body = {
      {"autostart", s.Autostart},
      {"background", s.Background},
      {"busy", s.Busy},
      {"capabilities", s.Capabilities.empty() ? Json(nullptr) : Json(s.Capabilities)},
      {"driver", s.Driver},
      {"fahError", s.FAHError},
      {"fahState", s.FAHState},
      {"gpuDetect", s.GPUDetect},
      {"gpuModel", s.GPUModel},
      {"hashrateHps", s.HashrateHps},
      {"launchMode", s.LaunchMode},
      {"mining", s.Mining},
      {"miningError", s.MiningError},
      {"miningState", s.MiningState},
      {"sig", *sig},
      {"state", s.State},
      {"ts", ts},
      {"uptimeSec", s.UptimeSec},
      {"version", s.Version},
      {"vramMB", s.VRAMMB},
      {"workerId", workerID_},
  };
  auto res = post(ctx, "/api/gpu/heartbeat", MarshalJSON(body), kReplyLimit);
  if (!res) return res.error();
  Ack ack;
  if (DecodeAck(*res, ack)) ack = Ack{};
  if (res->status == 200 && ack.ok) return {};
  return Errorf("heartbeat rejected: {}", ack.error);
}

void Client::HeartbeatLoop(const Context& ctx, Duration every, const std::function<bool()>& busy,
                           const std::function<void(const Error&)>& beaten) {
  const Duration period = every > Duration::zero() ? every : Duration(30s);
  auto beat = [&] {
    if (busy) setBusy(busy());
    Error err = Heartbeat(ctx);
    if (err && !ctx.Done()) log::Printf("heartbeat: {}", err);
    if (beaten && !ctx.Done()) beaten(err);
  };
  // Ticks that pass during a slow beat leave one beat due at once and are
  // otherwise dropped, never made up.
  Ticker ticker(period);
  beat();
  while (ticker.Wait(ctx)) beat();
}

Result<std::optional<Job>> Client::PollJob(const Context& ctx) {
  const int64_t ts = now();
  auto sig = sign(fmt::format("ZENT-GPU-JOB:{}:{}", workerID_, ts));
  if (!sig) return Fail(sig.error());
  std::string url = fmt::format("{}/api/gpu/job?sig={}&ts={}&workerId={}", endpoint_, FormEscape(*sig), ts,
                                FormEscape(workerID_));
  auto res = channel_.Do(
      ctx, {.url = std::move(url), .timeout = options_.timeout, .max_body = kReplyLimit, .ca_file = options_.caFile});
  if (!res) return Fail(res.error());
  if (res->status == 204) return std::optional<Job>();
  if (res->status != 200) return Fail(Errorf("poll job status {}: {}", res->status, readBody(*res)));
  Job job;
  Error err = DecodeReply(*res, "Job", {{"id", &job.ID}, {"task_type", &job.TaskType}, {"payload", &job.Payload}});
  if (err) return Fail(err);
  job.TaskType = Truncate(job.TaskType, kTaskTypeLimit);
  return std::optional<Job>(std::move(job));
}

Error Client::SubmitResult(const Context& ctx, int64_t jobID, std::string_view result) {
  const int64_t ts = now();
  // The hash covers the result's own bytes, before the body's JSON encoding
  // replaces anything that is not valid UTF-8.
  auto sig = sign(fmt::format("ZENT-GPU-RESULT:{}:{}:{}", jobID, digest::Sha256Hex(result), ts));
  if (!sig) return sig.error();
  Json body = {{"jobId", jobID}, {"result", result}, {"sig", *sig}, {"ts", ts}, {"workerId", workerID_}};
  auto res = post(ctx, "/api/gpu/result", MarshalJSON(body), kErrorBodyLimit);
  if (!res) return res.error();
  if (res->status == 200) return {};
  return Errorf("submit result status {}: {}", res->status, readBody(*res));
}

Error Client::ReportBenchmark(const Context& ctx, const BenchmarkResult& result) {
  // JSON has no NaN or infinity; sending one would make the body unreadable.
  if (!std::isfinite(result.Score)) return Errorf("json: unsupported value: {}", result.Score);
  const int64_t ts = now();
  auto sig = sign(fmt::format("ZENT-GPU-BENCH:{}:{}:{}", workerID_, result.Hash, ts));
  if (!sig) return sig.error();
  Json body = {{"hash", result.Hash}, {"score", result.Score}, {"sig", *sig}, {"ts", ts}, {"workerId", workerID_}};
  auto res = post(ctx, "/api/gpu/benchmark", MarshalJSON(body), kReplyLimit);
  if (!res) return res.error();
  if (res->status != 200) return Errorf("benchmark status {}: {}", res->status, readBody(*res));
  Ack ack;
  if (Error err = DecodeAck(*res, ack)) return err;
  if (!ack.ok) return Errorf("benchmark rejected: {}", ack.error);
  return {};
}

}  // namespace zent::client
