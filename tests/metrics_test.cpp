// The metrics: the exposition prometheus-cpp builds from one sample, checked
// by promtool and scraped by a real Prometheus, and the server that serves
// it against the requests a scraper never makes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "metrics/metrics.h"
#include "support/eventually.h"
#include "support/prometheus.h"
#include "support/support.h"

namespace zent::metrics {
namespace {

using namespace std::chrono_literals;
using testing::HTTPGet;
using testing::RawHTTP;

Sample busySample() {
  Sample s;
  s.status.state = "busy";
  s.status.reason = {"working", "Working on paid job 9 (llama_cpp) since 10:00", "自 10:00 起執行付費任務 9（llama_cpp）"};
  s.status.gpuModel = "RTX \"4090\"";
  s.status.version = "1.2.5";
  s.status.fahState = "paused";
  s.status.hashrateHps = 0;
  s.status.temperatureC = 64;
  s.status.startedAt = 1797501600;
  s.heartbeatsSent = 12;
  s.heartbeatsFailed = 2;
  s.jobs["llama_cpp"] = {.done = 3, .failed = 1, .seconds = 42.5};
  s.usage = {.residentBytes = 15 << 20, .cpuSeconds = 1.25};
  return s;
}

// promtool's verdict on an exposition: its output, empty when it passes.
std::string promtoolCheck(const std::string& exposition) {
  testing::TempDir dir;
  testing::WriteFile(dir / "metrics.txt", exposition);
  std::string cmd = "promtool check metrics < " + (dir / "metrics.txt").string() + " 2>&1; echo \"exit $?\"";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out == "exit 0\n" ? "" : out;
}

TEST(Render, ExpositionNamesStateReasonCountersAndPassesPromtool) {
  std::string text = Render(busySample());
  EXPECT_EQ(promtoolCheck(text), "");
  for (const char* line : {
           "zent_worker_state{state=\"busy\"} 1",
           "zent_worker_state{state=\"mining\"} 0",
           "zent_worker_reason{reason=\"working\"} 1",
           "zent_worker_reason{reason=\"earning\"} 0",
           "zent_worker_heartbeats_total 12",
           "zent_worker_heartbeat_failures_total 2",
           "zent_worker_jobs_total{kind=\"llama_cpp\",result=\"done\"} 3",
           "zent_worker_jobs_total{kind=\"llama_cpp\",result=\"failed\"} 1",
           "zent_worker_job_seconds_total{kind=\"llama_cpp\"} 42.5",
           "zent_worker_mining_hashes_per_second 0",
           "zent_worker_fah_state{state=\"paused\"} 1",
           "zent_worker_gpu_temperature_celsius 64",
           "zent_worker_resident_memory_bytes 15728640",
           "zent_worker_cpu_seconds_total 1.25",
           "zent_worker_build_info{gpu_model=\"RTX \\\"4090\\\"\",version=\"1.2.5\"} 1",
       }) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  // An unknown temperature is no series at all, not a 0 °C card.
  Sample cold = busySample();
  cold.status.temperatureC.reset();
  EXPECT_EQ(Render(cold).find("temperature"), std::string::npos);
}

TEST(ParseListen, LoopbackUnlessAnotherAddressIsNamed) {
  struct Case {
    const char* listen;
    std::string host;
    int port;  // -1: refused
  } cases[] = {
      {"127.0.0.1:9835", "127.0.0.1", 9835}, {":9835", "127.0.0.1", 9835},   {"9835", "127.0.0.1", 9835},
      {"0.0.0.0:9100", "0.0.0.0", 9100},     {"[::1]:9835", "::1", 9835},      {"localhost:9835", "", -1},
      {"127.0.0.1:", "", -1},                {"127.0.0.1:65536", "", -1},      {"127.0.0.1:+80", "", -1},
      {"127.0.0.1:99999999999", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto ep = ParseListen(c.listen);
    ASSERT_EQ(ep.has_value(), c.port >= 0);
    if (!ep) continue;
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::Start(ServerOptions{.listen = "127.0.0.1:0",
                                               .render = [this] {
                                                 ++scrapes_;
                                                 return Render(busySample());
                                               },
                                               .maxHeaderBytes = 4096,
                                               .maxConnections = 4,
                                               .deadline = 500ms});
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    port_ = std::stoi(server_->Address().substr(server_->Address().rfind(':') + 1));
  }

  // A connection that sends `bytes` and then nothing.
  int stall(std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
  }

  std::atomic<int> scrapes_{0};
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, ServesOnlyGetMetricsAndAnswersTheRestClearly) {
  auto ok = HTTPGet(port_, "/metrics");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos) << ok.head;
  EXPECT_EQ(ok.body, Render(busySample()));

  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"another path", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"a path that starts alike", "GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"a write", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"a body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
      {"a long line", "GET /metrics?" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"many headers", "GET /metrics HTTP/1.1\r\n" + std::string(2000, 'h') + ": 1\r\n" + std::string(3000, 'i') +
                           ": 2\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawHTTP(port_, c.request).status, c.status);
  }
  EXPECT_EQ(HTTPGet(port_, "/metrics?name[]=zent_worker_state").status, 200);
}

// DNS rebinding: a page whose name now resolves to 127.0.0.1 sends its own
// name as Host and is refused; loopback names and addresses, with or
// without a port, and a request with no Host at all are answered.
TEST_F(ServerTest, OnLoopbackOnlyLoopbackHostNamesAreAnswered) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1", 200},           {"127.0.0.1:" + std::to_string(port_), 200}, {"localhost", 200},
      {"LOCALHOST.:9835", 200},     {"prometheus.localhost", 200},               {"127.8.9.10", 200},
      {"[::1]:9835", 200},          {"[::ffff:127.0.0.1]", 200},                 {"evil.example", 403},
      {"evil.example:9835", 403},   {"127.0.0.1.evil.example", 403},             {"localhost.evil.example", 403},
      {"10.0.0.1", 403},            {"[::2]", 403},                              {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto reply = RawHTTP(port_, "GET /metrics HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) EXPECT_EQ(reply.body.find("zent_"), std::string::npos);
  }
  EXPECT_EQ(RawHTTP(port_, "GET /metrics HTTP/1.0\r\n\r\n").status, 200);

  // Listening on every address, the owner chose to be reached by any name.
  auto open = Server::Start(ServerOptions{.listen = "0.0.0.0:0", .render = [] { return std::string("x\n"); }});
  ASSERT_TRUE(open) << open.error().Message();
  const int openPort = std::stoi((*open)->Address().substr((*open)->Address().rfind(':') + 1));
  EXPECT_EQ(RawHTTP(openPort, "GET /metrics HTTP/1.1\r\nHost: metrics.example\r\n\r\n").status, 200);
}

// A slowloris client holds its connection open by never finishing its
// request: scrapes beside it are answered at once, and it is closed at the
// deadline.
TEST_F(ServerTest, SlowClientsNeitherStallScrapesNorStay) {
  int slow = stall("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HTTPGet(port_, "/metrics").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  char buf[64];
  // Closed by the server, with no answer to a request never made whole.
  EXPECT_EQ(::recv(slow, buf, sizeof buf, 0), 0);
  ::close(slow);
}

TEST_F(ServerTest, ConnectionsPastTheLimitAreToldBusyAndTheServerGoesOn) {
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(stall("GET /metr"));
  // The server has taken the four in before the fifth arrives.
  ASSERT_TRUE(testing::Eventually([&] { return RawHTTP(port_, "GET /metrics HTTP/1.1\r\n\r\n", 2s).status == 503; }));
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(testing::Eventually([&] { return HTTPGet(port_, "/metrics").status == 200; }));
  const int before = scrapes_;
  // Many at once: every one is answered, served or told busy.
  std::vector<std::thread> crowd;
  std::atomic<int> answered{0};
  for (int i = 0; i < 32; ++i) {
    crowd.emplace_back([&] {
      int status = HTTPGet(port_, "/metrics").status;
      if (status == 200 || status == 503) ++answered;
    });
  }
  for (auto& t : crowd) t.join();
  EXPECT_EQ(answered, 32);
  EXPECT_GT(scrapes_, before);
  EXPECT_EQ(HTTPGet(port_, "/metrics").status, 200);
}

TEST(Server, AnAddressInUseIsAClearError) {
  auto first = Server::Start(ServerOptions{.listen = "127.0.0.1:0", .render = [] { return std::string(); }});
  ASSERT_TRUE(first);
  auto second = Server::Start(ServerOptions{.listen = (*first)->Address(), .render = [] { return std::string(); }});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("metrics: listen " + (*first)->Address() +
                                          ": the port is in use by another program"),
            std::string::npos)
      << second.error().Message();
}

TEST(Prometheus, ScrapesTheEndpoint) {
  auto server = Server::Start(ServerOptions{.listen = "127.0.0.1:0", .render = [] { return Render(busySample()); }});
  ASSERT_TRUE(server);
  testing::Prometheus prom((*server)->Address());
  ASSERT_TRUE(prom.Ready()) << prom.Log();
  EXPECT_TRUE(prom.WaitForValue("up{job=\"zent\"}", 1, 30s)) << prom.Log();
  EXPECT_TRUE(prom.WaitForValue("zent_worker_state{state=\"busy\"}", 1, 10s));
  EXPECT_TRUE(prom.WaitForValue("zent_worker_jobs_total{kind=\"llama_cpp\",result=\"done\"}", 3, 10s));
}

}  // namespace
}  // namespace zent::metrics
