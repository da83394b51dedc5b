#include "tools/coordinator/coordinator.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <list>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "digest/digest.h"

namespace zent::coordinator {
namespace {

Reply Ack() { return {200, MarshalJSON(Json{{"ok", true}})}; }

Reply Refuse(int status, std::string_view why) {
  return {status, MarshalJSON(Json{{"ok", false}, {"error", why}})};
}

int FromHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space, %XX a byte.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && FromHexDigit(s[i + 1]) >= 0 && FromHexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(FromHexDigit(s[i + 1]) * 16 + FromHexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    auto eq = pair.find('=');
    out[Unescape(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
  }
  return out;
}

// The members a request body must have, with their JSON types.
enum class Kind { String, Integer, Number, Bool, Strings };

bool HasKind(const Json& v, Kind k) {
  switch (k) {
    case Kind::String: return v.is_string();
    case Kind::Integer: return v.is_number_integer();
    case Kind::Number: return v.is_number();
    case Kind::Bool: return v.is_boolean();
    case Kind::Strings:
      if (v.is_null()) return true;
      if (!v.is_array() || v.empty()) return false;  // an empty list travels as null
      for (const auto& s : v) {
        if (!s.is_string()) return false;
      }
      return true;
  }
  return false;
}

Error CheckShape(const Json& body, std::initializer_list<std::pair<const char*, Kind>> members) {
  if (!body.is_object()) return Error::New("body is not a JSON object");
  for (const auto& [name, kind] : members) {
    auto it = body.find(name);
    if (it == body.end()) return Errorf("missing member {}", name);
    if (!HasKind(*it, kind)) return Errorf("member {} has the wrong type", name);
  }
  return {};
}

}  // namespace

Coordinator::Coordinator(Config config) : config_(std::move(config)) {
  for (const Json& job : config_.jobs) Enqueue(job);
}

void Coordinator::Enqueue(Json job) {
  // A payload written as an object in a job file travels as its JSON text.
  if (job.contains("payload") && !job["payload"].is_string()) job["payload"] = MarshalJSON(job["payload"]);
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
}

int64_t Coordinator::Now() const {
  if (config_.now) return config_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<signer::AddressBytes> Coordinator::Verify(std::string_view text, std::string_view sig, int64_t ts) const {
  int64_t skew = Now() - ts;
  if (skew > config_.max_skew_sec || -skew > config_.max_skew_sec) {
    return Fail(Errorf("timestamp {} is {}s away from the coordinator's clock", ts, skew < 0 ? -skew : skew));
  }
  auto who = signer::RecoverText(text, sig);
  if (!who) return Fail(Wrap(who.error(), "bad signature"));
  return *who;
}

Error Coordinator::VerifyWorker(std::string_view text, std::string_view sig, int64_t ts,
                                const std::string& worker_id) const {
  auto who = Verify(text, sig, ts);
  if (!who) return who.error();
  std::lock_guard lock(mu_);
  auto it = workers_.find(worker_id);
  if (it == workers_.end()) return Errorf("worker {} is not registered", worker_id);
  if (signer::ChecksumHex(*who) != it->second) {
    return Errorf("signed by {}, but worker {} registered as {}", signer::ChecksumHex(*who), worker_id, it->second);
  }
  return {};
}

Reply Coordinator::Handle(std::string_view method, std::string_view target, std::string_view raw) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  if (method == "GET" && path == "/api/gpu/job") return OnPollJob(ParseQuery(query));
  if (method == "GET" && path == "/state") return {200, MarshalJSON(State())};
  struct Route {
    std::string_view path;
    Reply (Coordinator::*handle)(const Json&);
  };
  static constexpr Route kPosts[] = {{"/api/gpu/register", &Coordinator::OnRegister},
                                     {"/api/gpu/heartbeat", &Coordinator::OnHeartbeat},
                                     {"/api/gpu/result", &Coordinator::OnResult},
                                     {"/api/gpu/benchmark", &Coordinator::OnBenchmark},
                                     {"/jobs", &Coordinator::OnEnqueue}};
  for (const Route& r : kPosts) {
    if (path != r.path) continue;
    if (method != "POST") return Refuse(405, "method not allowed");
    Json body = Json::parse(raw, nullptr, false);
    if (body.is_discarded()) return Refuse(400, "body is not JSON");
    return (this->*r.handle)(body);
  }
  return Refuse(404, "no such endpoint");
}

// A job added while the coordinator runs (the demo hands the worker its
// paid job once the idle GPU is at work).
Reply Coordinator::OnEnqueue(const Json& body) {
  if (Error e = CheckShape(body, {{"id", Kind::Integer}, {"task_type", Kind::String}})) return Refuse(400, e.Message());
  if (!body.contains("payload")) return Refuse(400, "missing payload");
  Enqueue(body);
  return {200, "{}"};
}

Reply Coordinator::OnRegister(const Json& body) {
  if (Error e = CheckShape(body, {{"addr", Kind::String},
                                  {"driver", Kind::String},
                                  {"gpuModel", Kind::String},
                                  {"sig", Kind::String},
                                  {"ts", Kind::Integer},
                                  {"vramMB", Kind::Integer},
                                  {"workerId", Kind::String}})) {
    return Refuse(400, e.Message());
  }
  const std::string addr = body["addr"], worker_id = body["workerId"];
  const int64_t ts = body["ts"];
  auto who = Verify(fmt::format("ZENT-GPU-REG:{}:{}:{}", addr, worker_id, ts), body["sig"].get<std::string>(), ts);
  if (!who) return Refuse(401, who.error().Message());
  if (signer::ChecksumHex(*who) != addr) {
    return Refuse(401, fmt::format("signed by {}, not by addr {}", signer::ChecksumHex(*who), addr));
  }
  std::lock_guard lock(mu_);
  if (config_.refuse_status && (!config_.refuse_times || refused_ < *config_.refuse_times)) {
    ++refused_;
    return {*config_.refuse_status, config_.refuse_body};
  }
  workers_[worker_id] = addr;
  return Ack();
}

Reply Coordinator::OnHeartbeat(const Json& body) {
  if (Error e = CheckShape(body, {{"autostart", Kind::Bool},    {"background", Kind::Bool},
                                  {"busy", Kind::Bool},         {"capabilities", Kind::Strings},
                                  {"driver", Kind::String},     {"fahError", Kind::String},
                                  {"fahState", Kind::String},   {"gpuDetect", Kind::String},
                                  {"gpuModel", Kind::String},   {"hashrateHps", Kind::Integer},
                                  {"launchMode", Kind::String}, {"mining", Kind::Bool},
                                  {"miningError", Kind::String}, {"miningState", Kind::String},
                                  {"sig", Kind::String},        {"state", Kind::String},
                                  {"ts", Kind::Integer},        {"uptimeSec", Kind::Integer},
                                  {"version", Kind::String},    {"vramMB", Kind::Integer},
                                  {"workerId", Kind::String}})) {
    return Refuse(400, e.Message());
  }
  const std::string worker_id = body["workerId"];
  const int64_t ts = body["ts"];
  if (Error e = VerifyWorker(fmt::format("ZENT-GPU-HB:{}:{}", worker_id, ts), body["sig"].get<std::string>(), ts,
                             worker_id)) {
    return Refuse(401, e.Message());
  }
  std::lock_guard lock(mu_);
  heartbeats_[worker_id] = body;
  return Ack();
}

Reply Coordinator::OnPollJob(const std::map<std::string, std::string>& query) {
  auto sig = query.find("sig"), ts_text = query.find("ts"), worker = query.find("workerId");
  if (sig == query.end() || ts_text == query.end() || worker == query.end()) {
    return Refuse(400, "query needs sig, ts and workerId");
  }
  int64_t ts = 0;
  auto [end, ec] = std::from_chars(ts_text->second.data(), ts_text->second.data() + ts_text->second.size(), ts);
  if (ec != std::errc() || end != ts_text->second.data() + ts_text->second.size()) {
    return Refuse(400, "ts is not an integer");
  }
  if (Error e = VerifyWorker(fmt::format("ZENT-GPU-JOB:{}:{}", worker->second, ts), sig->second, ts,
                             worker->second)) {
    return Refuse(401, e.Message());
  }
  std::lock_guard lock(mu_);
  if (queue_.empty()) return {204, ""};
  Json job = std::move(queue_.front());
  queue_.pop_front();
  assigned_[job.value("id", int64_t{0})] = worker->second;
  return {200, MarshalJSON(job)};
}

Reply Coordinator::OnResult(const Json& body) {
  if (Error e = CheckShape(body, {{"jobId", Kind::Integer},
                                  {"result", Kind::String},
                                  {"sig", Kind::String},
                                  {"ts", Kind::Integer},
                                  {"workerId", Kind::String}})) {
    return Refuse(400, e.Message());
  }
  const std::string worker_id = body["workerId"], result = body["result"];
  const int64_t ts = body["ts"], job_id = body["jobId"];
  std::string text = fmt::format("ZENT-GPU-RESULT:{}:{}:{}", job_id, digest::Sha256Hex(result), ts);
  if (Error e = VerifyWorker(text, body["sig"].get<std::string>(), ts, worker_id)) return Refuse(401, e.Message());
  std::lock_guard lock(mu_);
  auto it = assigned_.find(job_id);
  if (it == assigned_.end() || it->second != worker_id) {
    return Refuse(404, fmt::format("job {} was not given to worker {}", job_id, worker_id));
  }
  if (results_.contains(job_id)) return Refuse(409, fmt::format("job {} already has a result", job_id));
  results_[job_id] = result;
  return Ack();
}

Reply Coordinator::OnBenchmark(const Json& body) {
  if (Error e = CheckShape(body, {{"hash", Kind::String},
                                  {"score", Kind::Number},
                                  {"sig", Kind::String},
                                  {"ts", Kind::Integer},
                                  {"workerId", Kind::String}})) {
    return Refuse(400, e.Message());
  }
  const std::string worker_id = body["workerId"], hash = body["hash"];
  const int64_t ts = body["ts"];
  if (Error e = VerifyWorker(fmt::format("ZENT-GPU-BENCH:{}:{}:{}", worker_id, hash, ts),
                             body["sig"].get<std::string>(), ts, worker_id)) {
    return Refuse(401, e.Message());
  }
  std::lock_guard lock(mu_);
  benchmarks_[worker_id] = Json{{"hash", hash}, {"score", body["score"]}};
  return Ack();
}

Json Coordinator::State() const {
  std::lock_guard lock(mu_);
  Json results = Json::object();
  for (const auto& [id, text] : results_) results[std::to_string(id)] = text;
  return Json{{"workers", workers_},       {"heartbeats", heartbeats_}, {"benchmarks", benchmarks_},
              {"results", results},        {"queued", queue_.size()},   {"refused", refused_}};
}

// ---------------------------------------------------------------------------

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Server::Impl {
  explicit Impl(Coordinator& c) : coordinator(c) {}

  void Accept() {
    while (!stopping) {
      pollfd p{acceptor->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor->accept(socket, ec);
      if (ec) continue;
      std::lock_guard lock(mu);
      Reap();
      open.insert(socket.native_handle());
      auto& conn = connections.emplace_back();
      conn.thread = std::thread([this, &done = conn.done, s = std::move(socket)]() mutable {
        Serve(std::move(s));
        done = true;
      });
    }
  }

  // Joins the threads of connections that ended, so a coordinator left
  // running for days does not pile them up. Called with `mu` held.
  void Reap() {
    std::erase_if(connections, [](Connection& c) {
      if (!c.done) return false;
      c.thread.join();
      return true;
    });
  }

  void Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 << 20);
      bhttp::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& req = parser.get();
      std::string_view method(req.method_string().data(), req.method_string().size());
      std::string_view target(req.target().data(), req.target().size());
      Reply reply = coordinator.Handle(method, target, req.body());
      log::Printf("{} {} {}", method, target.substr(0, target.find('?')), reply.status);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
      if (reply.status != 204) {
        res.set(bhttp::field::content_type, "application/json");
        res.body() = std::move(reply.body);
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    std::lock_guard lock(mu);
    open.erase(socket.native_handle());
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  Coordinator& coordinator;
  boost::asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::thread acceptor_thread;
  std::mutex mu;
  std::set<int> open;
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Connection> connections;
};

Server::Server(Coordinator& coordinator) : impl_(std::make_unique<Impl>(coordinator)) {}

Server::~Server() { Stop(); }

Result<int> Server::Start(const std::string& host, int port) {
  beast::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return Fail(Errorf("listen {}: {}", host, ec.message()));
  tcp::endpoint where(address, static_cast<unsigned short>(port));
  impl_->acceptor.emplace(impl_->io);
  impl_->acceptor->open(where.protocol(), ec);
  if (!ec) impl_->acceptor->set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(where, ec);
  if (!ec) impl_->acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen {}:{}: {}", host, port, ec.message()));
  int bound = impl_->acceptor->local_endpoint().port();
  impl_->acceptor_thread = std::thread([this] { impl_->Accept(); });
  return bound;
}

void Server::Stop() {
  if (!impl_->acceptor_thread.joinable()) return;
  impl_->stopping = true;
  impl_->acceptor_thread.join();
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mu);
    // Wakes connection threads blocked in a read; each closes its own socket.
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) c.thread.join();
  beast::error_code ec;
  impl_->acceptor->close(ec);
}

}  // namespace zent::coordinator
