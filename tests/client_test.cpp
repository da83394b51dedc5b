#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "digest/digest.h"
#include "support/eventually.h"
#include "support/rawserver.h"
#include "support/support.h"

namespace zent::client {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::RawConn;
using testing::RawServer;

constexpr int64_t kTs = 1765000000;

const signer::Signer& TestSigner() {
  static const signer::Signer s = [] {
    signer::PrivateKeyBytes key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
    return signer::FromPrivateKey(key).value();
  }();
  return s;
}

std::string Sign(std::string_view text) { return TestSigner().SignText(text).value(); }

struct Captured {
  std::string method, target, head, body;
};

// A stand-in coordinator on loopback that records each request and answers
// with whatever `reply` writes on the raw connection.
class Peer {
 public:
  using Reply = std::function<void(RawConn&, const Captured&)>;
  explicit Peer(Reply reply)
      : reply_(std::move(reply)), server_([this](RawConn& c) {
          std::string raw = c.ReadRequest();
          if (raw.empty()) return;
          Captured req;
          size_t head_end = raw.find("\r\n\r\n");
          req.head = raw.substr(0, head_end);
          req.body = raw.substr(head_end + 4);
          req.method = raw.substr(0, raw.find(' '));
          req.target = raw.substr(req.method.size() + 1, raw.find(' ', req.method.size() + 1) - req.method.size() - 1);
          {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
          }
          reply_(c, req);
        }) {}
  // Always the same status and body.
  Peer(int status, std::string body) : Peer([status, body](RawConn& c, const Captured&) {
    c.Write(HttpResponse(status, body));
  }) {}

  std::string url() const { return server_.url(); }
  std::vector<Captured> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return server_.connections(); }

 private:
  Reply reply_;
  mutable std::mutex mu_;
  std::vector<Captured> requests_;
  RawServer server_;
};

struct Waits {
  std::mutex mu;
  std::vector<Duration> seen;
  // Instant waits that are recorded; false (cut short) when `ctx` ended.
  std::function<bool(const Context&, Duration)> Fake() {
    return [this](const Context& ctx, Duration d) {
      std::lock_guard lock(mu);
      seen.push_back(d);
      return !ctx.Done();
    };
  }
};

Options TestOptions(Waits* waits = nullptr) {
  Options o;
  o.now = [] { return kTs; };
  o.timeout = 5s;
  if (waits) o.sleep = waits->Fake();
  return o;
}

Error PollError(Client& c) {
  auto job = c.PollJob(Background());
  return job ? Error() : job.error();
}

Client MakeClient(const std::string& url, Options o = TestOptions()) {
  return Client(url, TestSigner(), "w-1", std::move(o));
}

Status FullStatus() {
  Status s;
  s.GPUModel = "NVIDIA GeForce RTX 4090";
  s.VRAMMB = 24564;
  s.Version = "1.2.5";
  s.State = "mining";
  s.Background = true;
  s.Autostart = true;
  s.Capabilities = {"llama_cpp", "blender_render"};
  s.Mining = true;
  s.HashrateHps = 1200;
  s.MiningState = "running";
  s.MiningError = "";
  s.FAHState = "paused";
  s.FAHError = "no work";
  s.GPUDetect = "nvidia-smi";
  s.Driver = "551.86";
  s.LaunchMode = "autostart";
  return s;
}

// ---------------------------------------------------------------------------
// The five calls on the wire: method, path, signed text and the body byte for
// byte, with a fixed clock and key.

TEST(ClientWire, CallTable) {
  Peer peer([](RawConn& c, const Captured& req) {
    if (req.target.starts_with("/api/gpu/job")) {
      c.Write(HttpResponse(204, ""));
    } else {
      c.Write(HttpResponse(200, R"({"ok":true})"));
    }
  });
  const std::string addr = TestSigner().AddressHex();
  const std::string hash = digest::Sha256Hex("a<b & c>");
  auto client = MakeClient(peer.url() + "//");
  client.SetStatus(FullStatus());

  struct Call {
    const char* name;
    std::function<Error(Client&)> run;
    std::string method, target, signed_text, body;  // "$SIG" stands for the signature
  };
  std::vector<Call> calls = {
      {"Register", [](Client& c) { return c.Register(Background(), "RTX <4090>", 24564, "551.86"); }, "POST",
       "/api/gpu/register", fmt::format("ZENT-GPU-REG:{}:w-1:{}", addr, kTs),
       fmt::format(R"({{"addr":"{}","driver":"551.86","gpuModel":"RTX \u003c4090\u003e","sig":"$SIG","ts":{},)"
                   R"("vramMB":24564,"workerId":"w-1"}})",
                   addr, kTs)},
      {"Heartbeat", [](Client& c) { return c.Heartbeat(Background()); }, "POST", "/api/gpu/heartbeat",
       fmt::format("ZENT-GPU-HB:w-1:{}", kTs),
       fmt::format(R"({{"autostart":true,"background":true,"busy":false,"capabilities":["llama_cpp","blender_render"],)"
                   R"("driver":"551.86","fahError":"no work","fahState":"paused","gpuDetect":"nvidia-smi",)"
                   R"("gpuModel":"NVIDIA GeForce RTX 4090","hashrateHps":1200,"launchMode":"autostart","mining":true,)"
                   R"("miningError":"","miningState":"running","sig":"$SIG","state":"mining","ts":{},"uptimeSec":0,)"
                   R"("version":"1.2.5","vramMB":24564,"workerId":"w-1"}})",
                   kTs)},
      {"PollJob", [](Client& c) { return PollError(c); }, "GET",
       fmt::format("/api/gpu/job?sig=$SIG&ts={}&workerId=w-1", kTs), fmt::format("ZENT-GPU-JOB:w-1:{}", kTs), ""},
      {"SubmitResult", [](Client& c) { return c.SubmitResult(Background(), 42, "a<b & c>"); }, "POST",
       "/api/gpu/result", fmt::format("ZENT-GPU-RESULT:42:{}:{}", hash, kTs),
       fmt::format(R"({{"jobId":42,"result":"a\u003cb \u0026 c\u003e","sig":"$SIG","ts":{},"workerId":"w-1"}})", kTs)},
      {"ReportBenchmark",
       [](Client& c) { return c.ReportBenchmark(Background(), {600, std::string(64, 'a')}); }, "POST",
       "/api/gpu/benchmark", fmt::format("ZENT-GPU-BENCH:w-1:{}:{}", std::string(64, 'a'), kTs),
       fmt::format(R"({{"hash":"{}","score":600,"sig":"$SIG","ts":{},"workerId":"w-1"}})", std::string(64, 'a'), kTs)},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    SCOPED_TRACE(call.name);
    Error err = call.run(client);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(peer.requests().size(), i + 1);
    const Captured req = peer.requests()[i];
    auto subst = [&](std::string s) {
      if (auto at = s.find("$SIG"); at != std::string::npos) s.replace(at, 4, Sign(call.signed_text));
      return s;
    };
    EXPECT_EQ(req.method, call.method);
    EXPECT_EQ(req.target, subst(call.target));
    EXPECT_EQ(req.body, subst(call.body));
    bool has_type = req.head.find("\r\nContent-Type: application/json") != std::string::npos;
    EXPECT_EQ(has_type, call.method == "POST") << req.head;
  }
}

TEST(ClientWire, TrailingSlashesAreRemoved) {
  for (const char* suffix : {"", "/", "///"}) {
    Peer peer(200, R"({"ok":true})");
    auto client = MakeClient(peer.url() + suffix);
    EXPECT_EQ(client.endpoint(), peer.url());
    ASSERT_FALSE(client.Heartbeat(Background()));
    EXPECT_EQ(peer.requests().at(0).target, "/api/gpu/heartbeat") << suffix;
  }
}

TEST(ClientWire, PollQueryIsFormEncodedInNameOrder) {
  Peer peer(204, "");
  Client client(peer.url(), TestSigner(), "rig 1&2/é=+", TestOptions());
  ASSERT_TRUE(client.PollJob(Background()));
  std::string sig = Sign(fmt::format("ZENT-GPU-JOB:rig 1&2/é=+:{}", kTs));
  EXPECT_EQ(peer.requests().at(0).target,
            fmt::format("/api/gpu/job?sig={}&ts={}&workerId=rig+1%262%2F%C3%A9%3D%2B", sig, kTs));
}

TEST(ClientWire, ResultHashCoversTheBytesBeforeJSONEncoding) {
  Peer peer(200, "");
  auto client = MakeClient(peer.url());
  const std::string result = "ok \xff\xfe end";  // not UTF-8
  ASSERT_FALSE(client.SubmitResult(Background(), 9, result));
  std::string sig = Sign(fmt::format("ZENT-GPU-RESULT:9:{}:{}", digest::Sha256Hex(result), kTs));
  EXPECT_EQ(peer.requests().at(0).body,
            fmt::format(R"({{"jobId":9,"result":"ok \ufffd\ufffd end","sig":"{}","ts":{},"workerId":"w-1"}})", sig,
                        kTs));
}

TEST(ClientWire, HeartbeatDefaults) {
  Peer peer(200, R"({"ok":true})");
  auto client = MakeClient(peer.url());
  Status s;
  s.Capabilities = {};
  client.SetStatus(s);
  client.SetRuntime(false, 5000, "", "", "", "");  // mining off: no hash rate
  ASSERT_FALSE(client.Heartbeat(Background()));
  client.SetRuntime(true, -3, "", "", "", "");  // a negative rate is stored as 0
  ASSERT_FALSE(client.Heartbeat(Background()));
  for (const auto& req : peer.requests()) {
    Json body = Json::parse(req.body);
    EXPECT_TRUE(body["capabilities"].is_null());
    EXPECT_EQ(body["state"], "idle");
    EXPECT_EQ(body["hashrateHps"], 0);
    EXPECT_EQ(body["version"], "1.2.5");
    EXPECT_EQ(body["gpuDetect"], "none");
    EXPECT_EQ(body["miningState"], "off");
    EXPECT_EQ(body["fahState"], "off");
    EXPECT_EQ(body["launchMode"], "console");
    EXPECT_EQ(body.size(), 21u);
  }
}

TEST(ClientWire, BenchmarkScoreIsTheShortestFloat) {
  Peer peer(200, R"({"ok":true})");
  auto client = MakeClient(peer.url());
  for (double score : {600.0, 42.125, 0.1, 1e21, 3e-7}) {
    ASSERT_FALSE(client.ReportBenchmark(Background(), {score, "h"}));
  }
  std::vector<std::string> scores;
  for (const auto& req : peer.requests()) {
    auto at = req.body.find("\"score\":") + 8;
    scores.push_back(req.body.substr(at, req.body.find(',', at) - at));
  }
  EXPECT_EQ(scores, (std::vector<std::string>{"600", "42.125", "0.1", "1e+21", "3e-7"}));
  EXPECT_EQ(client.ReportBenchmark(Background(), {std::nan(""), "h"}).Message(), "json: unsupported value: nan");
  EXPECT_EQ(peer.requests().size(), 5u);
}

// ---------------------------------------------------------------------------
// Replies and the error texts callers see.

TEST(ClientReplies, StatusAndBodyTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::function<Error(Client&)> call;
    std::string want;  // empty: success
  };
  auto heartbeat = [](Client& c) { return c.Heartbeat(Background()); };
  auto poll = [](Client& c) { return PollError(c); };
  auto submit = [](Client& c) { return c.SubmitResult(Background(), 1, "r"); };
  auto bench = [](Client& c) { return c.ReportBenchmark(Background(), {1.5, "h"}); };
  const std::string long_body = "  " + std::string(600, 'x') + "  ";
  std::vector<Case> cases = {
      {"heartbeat ok", 200, R"({"ok":true})", heartbeat, ""},
      {"heartbeat refused with text", 200, R"({"ok":false,"error":"worker banned"})", heartbeat,
       "heartbeat rejected: worker banned"},
      {"heartbeat 500 with ok true", 500, R"({"ok":true})", heartbeat, "heartbeat rejected: "},
      {"heartbeat non-JSON", 200, "<html>oops</html>", heartbeat, "heartbeat rejected: "},
      {"heartbeat truncated JSON", 200, R"({"ok":tr)", heartbeat, "heartbeat rejected: "},
      {"heartbeat ok of wrong type", 200, R"({"ok":"yes","error":"x"})", heartbeat, "heartbeat rejected: "},
      {"heartbeat empty body", 200, "", heartbeat, "heartbeat rejected: "},
      {"heartbeat members in any case", 200, R"({"OK":true})", heartbeat, ""},
      {"poll error status", 503, "  busy, come back later\n", poll, "poll job status 503: busy, come back later"},
      {"poll error body cut to 512", 500, long_body, poll, "poll job status 500: " + std::string(510, 'x')},
      {"poll not JSON", 200, "nope", poll, "json: "},
      {"poll payload as object", 200, R"({"id":7,"task_type":"llama_cpp","payload":{"prompt":"hi"}})", poll,
       "json: cannot unmarshal object into field Job.payload of type string"},
      {"poll id not an integer", 200, R"({"id":7.5,"task_type":"llama_cpp","payload":""})", poll,
       "json: cannot unmarshal number 7.5 into field Job.id of type int64"},
      {"poll reply is an array", 200, R"([1,2])", poll, "json: cannot unmarshal array into value of type Job"},
      {"submit ok ignores body", 200, "whatever", submit, ""},
      {"submit refused", 409, "duplicate result\n", submit, "submit result status 409: duplicate result"},
      {"bench ok", 200, R"({"ok":true,"extra":1})", bench, ""},
      {"bench refused", 200, R"({"ok":false,"error":"hash unknown"})", bench, "benchmark rejected: hash unknown"},
      {"bench no members", 200, "{}", bench, "benchmark rejected: "},
      {"bench non-JSON 200", 200, "not json", bench, "json: "},
      {"bench status", 502, "bad gateway", bench, "benchmark status 502: bad gateway"},
      // A reply may be megabytes; its error text is kept to 512 bytes.
      {"heartbeat refusal cut to 512", 200, MarshalJSON(Json{{"ok", false}, {"error", std::string(100000, 'e')}}),
       heartbeat, "heartbeat rejected: " + std::string(509, 'e') + "\u2026"},
      {"bench refusal cut to 512", 200, MarshalJSON(Json{{"ok", false}, {"error", std::string(100000, 'e')}}), bench,
       "benchmark rejected: " + std::string(509, 'e') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.status, c.body);
    auto client = MakeClient(peer.url());
    Error err = c.call(client);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.want.ends_with(": ") && c.want != "heartbeat rejected: ") {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(ClientReplies, PollReturnsTheJobOrNothing) {
  {
    Peer peer(204, "");
    auto job = MakeClient(peer.url()).PollJob(Background());
    ASSERT_TRUE(job) << job.error().Message();
    EXPECT_FALSE(job->has_value());
  }
  {
    const std::string payload = R"({"model":"llama-3","prompt":"<hi>","max_tokens":64})";
    Peer peer(200, MarshalJSON(Json{{"id", 7}, {"task_type", "llama_cpp"}, {"payload", payload}, {"price", 3}}));
    auto job = MakeClient(peer.url()).PollJob(Background());
    ASSERT_TRUE(job) << job.error().Message();
    ASSERT_TRUE(job->has_value());
    EXPECT_EQ((*job)->ID, 7);
    EXPECT_EQ((*job)->TaskType, "llama_cpp");
    EXPECT_EQ((*job)->Payload, payload);
  }
  {
    // A task type is kept to 64 bytes, cut between characters.
    Peer peer(200, MarshalJSON(Json{{"id", 8}, {"task_type", "x" + std::string(40, 'y') + "中文中文中文中文中文"}, {"payload", "{}"}}));
    auto job = MakeClient(peer.url()).PollJob(Background());
    ASSERT_TRUE(job) << job.error().Message();
    ASSERT_TRUE(job->has_value());
    EXPECT_EQ((*job)->TaskType, "x" + std::string(40, 'y') + "中文中文中文\u2026");
    EXPECT_EQ(TaskTypeLabel((*job)->TaskType), "other");
    EXPECT_EQ(TaskTypeLabel("blender_render"), "blender_render");
  }
}

TEST(ClientReplies, RegisterErrorCarriesStatusAndTrimmedBody) {
  Waits waits;
  Peer peer(403, "  " + std::string(600, 'y'));
  auto client = MakeClient(peer.url(), TestOptions(&waits));
  Error err = client.Register(Background(), "m", 1, "d");
  const RegisterError* re = err.As<RegisterError>();
  ASSERT_NE(re, nullptr) << err.Message();
  EXPECT_EQ(re->Status, 403);
  EXPECT_EQ(re->Body, std::string(510, 'y'));
  EXPECT_TRUE(re->Rejected());
  EXPECT_EQ(err.Message(), "register status 403: " + std::string(510, 'y'));
  EXPECT_EQ(re->Error(), err.Message());
  for (int status : {399, 500, 200}) EXPECT_FALSE((RegisterError{status, ""}.Rejected())) << status;
  for (int status : {400, 404, 499}) EXPECT_TRUE((RegisterError{status, ""}.Rejected())) << status;
}

// ---------------------------------------------------------------------------
// Register's attempts and waits.

TEST(ClientRegister, RetriesAndWaits) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // one per attempt; 0 drops the connection
    std::vector<Duration> waits;
    int attempts;
    std::string want;  // empty: success
  };
  std::vector<Case> cases = {
      {"accepted at once", {200}, {}, 1, ""},
      {"refused: no retry, no wait", {403}, {}, 1, "register status 403: refused 1"},
      {"404 also ends at once", {404}, {}, 1, "register status 404: refused 1"},
      {"unavailable three times", {503, 503, 503}, {1s, 2s, 3s}, 3, "register status 503: refused 3"},
      {"accepted on the second attempt", {503, 200}, {1s}, 2, ""},
      {"redirect left over, then refused", {304, 403}, {1s}, 2, "register status 403: refused 2"},
      {"transport errors three times", {0, 0, 0}, {1s, 2s, 3s}, 3, "Post \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> attempt{0};
    Peer peer([&](RawConn& conn, const Captured&) {
      int n = attempt++;
      int status = c.statuses.at(n);
      if (status == 0) {
        conn.Reset();
        return;
      }
      conn.Write(HttpResponse(status, fmt::format("refused {}", n + 1)));
    });
    Waits waits;
    Options o = TestOptions(&waits);
    int64_t clock = kTs;
    o.now = [&clock] { return clock++; };
    auto client = MakeClient(peer.url(), o);
    Error err = client.Register(Background(), "m", 1, "d");
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    }
    EXPECT_EQ(attempt.load(), c.attempts);
    EXPECT_EQ(waits.seen, c.waits);
    // Each attempt signs its own timestamp.
    auto reqs = peer.requests();
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(Json::parse(reqs[i].body)["ts"], kTs + static_cast<int64_t>(i));
    }
  }
}

TEST(ClientRegister, CancelledDuringAWaitReturnsTheContextError) {
  Peer peer(503, "later");
  auto [ctx, cancel] = WithCancel(Background());
  Options o = TestOptions();
  int waits = 0;
  o.sleep = [&, cancel = cancel](const Context& c, Duration) {
    ++waits;
    cancel();
    return c.Sleep(1h);
  };
  auto client = MakeClient(peer.url(), o);
  Error err = client.Register(ctx, "m", 1, "d");
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(err.Message(), "context canceled");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(ClientRegister, DefaultWaitEndsWithTheContext) {
  // The default wait is the Context's own; cancelling ends it at once.
  Options o = TestOptions();
  EXPECT_TRUE(o.sleep(Background(), 1ms));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(o.sleep(ctx, 1h));
}

// ---------------------------------------------------------------------------
// Bad peers: every call ends with an error text, never a hang, and the status
// record stays as it was.

TEST(ClientBadPeers, EveryCallFailsCleanly) {
  struct Peer_ {
    const char* name;
    std::function<void(RawConn&)> serve;
  };
  std::vector<Peer_> peers = {
      {"non-JSON", [](RawConn& c) { c.Write(HttpResponse(200, "<html>gateway</html>", "text/html")); }},
      {"truncated", [](RawConn& c) { c.Write(HttpResponse(200, R"({"ok":true,"id":7,"task_type":"ll)")); }},
      {"huge", [](RawConn& c) {
         c.Write("HTTP/1.1 500 Oops\r\nContent-Length: 1073741824\r\n\r\n");
         std::string chunk(1 << 16, ' ');
         for (int i = 0; i < 4096 && c.Write(chunk); ++i) {
         }
       }},
      {"silent", [](RawConn& c) { c.WaitClosed(); }},
      {"reset in mid-body", [](RawConn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"ok\":tr");
         c.Reset();
       }},
  };
  struct Call {
    const char* name;
    std::function<Error(Client&)> run;
  };
  std::vector<Call> calls = {
      {"Register", [](Client& c) { return c.Register(Background(), "m", 1, "d"); }},
      {"Heartbeat", [](Client& c) { return c.Heartbeat(Background()); }},
      {"PollJob", [](Client& c) { return PollError(c); }},
      {"SubmitResult", [](Client& c) { return c.SubmitResult(Background(), 3, "r"); }},
      {"ReportBenchmark", [](Client& c) { return c.ReportBenchmark(Background(), {2, "h"}); }},
  };
  for (const auto& p : peers) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(p.name) + " / " + call.name);
      RawServer server([&](RawConn& c) {
        c.ReadRequest();
        p.serve(c);
      });
      Waits waits;
      Options o = TestOptions(&waits);
      o.timeout = 300ms;
      auto client = MakeClient(server.url(), o);
      client.SetStatus(FullStatus());
      const Status before = client.snapshot();
      Error err = call.run(client);
      const bool submit_ignores_body = std::string(call.name) == "SubmitResult" && std::string(p.name) != "silent" &&
                                       std::string(p.name) != "huge";
      const bool register_ignores_body = std::string(call.name) == "Register" && std::string(p.name) != "silent" &&
                                         std::string(p.name) != "huge";
      if (submit_ignores_body || register_ignores_body) {
        // A 200 is success whatever follows it.
        EXPECT_FALSE(err) << err.Message();
      } else {
        ASSERT_TRUE(err);
        EXPECT_FALSE(err.Message().empty());
      }
      if (std::string(p.name) == "silent") {
        EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
      }
      if (std::string(p.name) == "huge" && std::string(call.name) == "Register") {
        EXPECT_EQ(err.Message(), "register status 500: ");
      }
      Status after = client.snapshot();
      EXPECT_EQ(MarshalJSON(Json{{"m", after.GPUModel}, {"s", after.State}, {"h", after.HashrateHps},
                                 {"c", after.Capabilities}, {"b", after.Busy}}),
                MarshalJSON(Json{{"m", before.GPUModel}, {"s", before.State}, {"h", before.HashrateHps},
                                 {"c", before.Capabilities}, {"b", before.Busy}}));
    }
  }
}

TEST(ClientBadPeers, ResetInMidBodyOfAJobIsTheTransportError) {
  RawServer server([](RawConn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"id\":7,\"task_type\":\"ll");
    c.Reset();
  });
  auto job = MakeClient(server.url()).PollJob(Background());
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().Message().starts_with("Get \"" + server.url() + "/api/gpu/job?sig="))
      << job.error().Message();
}

TEST(ClientBadPeers, CancellingAbortsTheRequestInFlight) {
  std::latch arrived(1);
  RawServer server([&](RawConn& c) {
    c.ReadRequest();
    arrived.count_down();
    c.WaitClosed();
  });
  auto client = MakeClient(server.url());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    arrived.wait();
    cancel();
  });
  Error err = client.Heartbeat(ctx);
  canceller.join();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
}

TEST(ClientBadPeers, DefaultTimeOutIsTwentySeconds) {
  EXPECT_EQ(Options{}.timeout, 20s);
  Client client("http://127.0.0.1:1", TestSigner(), "w");
  EXPECT_EQ(client.options().timeout, 20s);
}

// ---------------------------------------------------------------------------

TEST(ClientSigning, FailureSendsNothing) {
  Peer peer(200, R"({"ok":true})");
  Options o = TestOptions();
  o.sign = [](std::string_view) -> Result<std::string> { return Fail(Error::New("key unavailable")); };
  auto client = MakeClient(peer.url(), o);
  EXPECT_EQ(client.Register(Background(), "m", 1, "d").Message(), "key unavailable");
  EXPECT_EQ(client.Heartbeat(Background()).Message(), "key unavailable");
  EXPECT_EQ(client.PollJob(Background()).error().Message(), "key unavailable");
  EXPECT_EQ(client.SubmitResult(Background(), 1, "r").Message(), "key unavailable");
  EXPECT_EQ(client.ReportBenchmark(Background(), {1, "h"}).Message(), "key unavailable");
  EXPECT_EQ(peer.connections(), 0);
}

// ---------------------------------------------------------------------------

TEST(ClientStatus, ActivityRule) {
  struct Case {
    bool executing, platform, mining, folding, ownerUse;
    bool busy;
    const char* state;
  } cases[] = {
      {true, true, true, true, false, true, "busy"},      {true, false, false, false, false, true, "busy"},
      {false, false, true, false, false, true, "owner"},  {false, true, true, true, false, false, "mining"},
      {false, true, false, true, false, false, "folding"}, {false, true, false, false, false, false, "idle"},
      {true, true, false, false, true, true, "busy"},     {false, true, true, false, true, false, "owner"},
  };
  for (const auto& c : cases) {
    auto got = Activity(c.executing, c.platform, c.mining, c.folding, c.ownerUse);
    EXPECT_EQ(got.busy, c.busy) << c.state;
    EXPECT_EQ(got.state, c.state);
  }
}

TEST(ClientStatus, SettersAndSnapshot) {
  Client client("http://x/", TestSigner(), "w", TestOptions());
  client.SetStatus(FullStatus());
  client.SetPresence(false, true);
  client.SetState("owner");
  client.setBusy(true);
  client.SetRuntime(true, 99, "running", "", "off", "");
  Status s = client.snapshot();
  EXPECT_FALSE(s.Background);
  EXPECT_TRUE(s.Autostart);
  EXPECT_EQ(s.State, "owner");
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.HashrateHps, 99);
  EXPECT_EQ(s.GPUModel, "NVIDIA GeForce RTX 4090");
  s.Capabilities.push_back("other");
  EXPECT_EQ(client.snapshot().Capabilities.size(), 2u);  // the copy is independent
  EXPECT_GE(s.UptimeSec, 0);
  EXPECT_LT(s.UptimeSec, 60);
}

TEST(ClientHeartbeatLoop, BeatsAtOnceThenEveryPeriodAndLogsErrors) {
  std::atomic<int> beats{0};
  Peer peer([&](RawConn& c, const Captured&) {
    int n = ++beats;
    c.Write(HttpResponse(200, n == 2 ? R"({"ok":false,"error":"slow down"})" : R"({"ok":true})"));
  });
  testing::LogCapture logs;
  auto client = MakeClient(peer.url());
  std::atomic<int> asked{0};
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] {
    client.HeartbeatLoop(ctx, 10ms, [&] { return ++asked % 2 == 1; });
  });
  ASSERT_TRUE(logs.WaitFor("heartbeat: heartbeat rejected: slow down"));
  EXPECT_TRUE(testing::Eventually([&] { return beats.load() >= 4; })) << beats.load() << " beats";
  cancel();
  loop.join();
  // The beat cut short by the cancellation may not have reached the peer.
  EXPECT_GE(asked.load(), beats.load());
  EXPECT_LE(asked.load(), beats.load() + 1);
  // The busy answer reached the body of each beat.
  auto reqs = peer.requests();
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(Json::parse(reqs[i].body)["busy"], i % 2 == 0) << i;
}

// heartbeat_interval_sec of 9.3e9 and more: one beat at start, then none
// (the next one lies beyond the clock), never a flood.
TEST(ClientHeartbeatLoop, HugePeriodsBeatOnceNotInALoop) {
  for (int64_t seconds : {int64_t{9'300'000'000}, int64_t{9'200'000'000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(seconds);
    std::atomic<int> beats{0};
    Peer peer([&](RawConn& c, const Captured&) {
      ++beats;
      c.Write(HttpResponse(200, R"({"ok":true})"));
    });
    auto client = MakeClient(peer.url());
    auto [ctx, cancel] = WithCancel(Background());
    std::thread loop([&, ctx = ctx] { client.HeartbeatLoop(ctx, MulSat(seconds, 1s), nullptr); });
    ASSERT_TRUE(testing::Eventually([&] { return beats.load() >= 1; }));
    (void)ctx.Sleep(200ms);
    cancel();
    loop.join();
    EXPECT_EQ(beats.load(), 1);
  }
}

TEST(ClientHeartbeatLoop, NoLogOnceTheContextEnded) {
  std::latch arrived(1);
  RawServer server([&](RawConn& c) {
    c.ReadRequest();
    arrived.count_down();
    c.WaitClosed();
  });
  testing::LogCapture logs;
  auto client = MakeClient(server.url());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] { client.HeartbeatLoop(ctx, 0s, nullptr); });
  arrived.wait();
  cancel();
  loop.join();
  EXPECT_EQ(logs.Text(), "");
}

TEST(ClientConcurrency, CallsAndSettersFromManyThreads) {
  Peer peer(200, R"({"ok":true})");
  auto client = MakeClient(peer.url());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (client.Heartbeat(Background())) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      client.SetRuntime(i % 2 == 0, i, "running", "", "off", "");
      client.SetState(i % 3 ? "mining" : "idle");
      client.SetPresence(i % 2, i % 3);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(peer.requests().size(), 40u);
}

}  // namespace
}  // namespace zent::client
