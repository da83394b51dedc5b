#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "support/rawserver.h"

namespace zent::http {
namespace {

using testing::HttpResponse;
using testing::RawConn;
using testing::RawServer;
using namespace std::chrono_literals;

TEST(HttpTest, PostSendsBodyAndOnlyTheGivenHeaders) {
  std::string seen;
  RawServer server([&](RawConn& c) {
    seen = c.ReadRequest();
    c.Write(HttpResponse(201, "created"));
  });
  Request req{.method = "POST", .url = server.url() + "/a?b=c", .headers = {{"Content-Type", "application/json"}},
              .body = R"({"x":1})"};
  auto res = Do(Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "created");
  EXPECT_FALSE(res->truncated);
  EXPECT_FALSE(res->body_error);
  EXPECT_TRUE(seen.starts_with("POST /a?b=c HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Expect"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("User-Agent"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"x\":1}")) << seen;
}

TEST(HttpTest, FollowsRedirects) {
  RawServer server([&](RawConn& c) {
    std::string req = c.ReadRequest();
    if (req.starts_with("GET /old ")) {
      c.Write("HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      c.Write(HttpResponse(200, req.substr(0, req.find('\r'))));
    }
  });
  auto res = Do(Background(), {.url = server.url() + "/old"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "GET /new HTTP/1.1");
}

TEST(HttpTest, KeepsAtMostMaxBodyAndStopsReading) {
  std::atomic<bool> writer_stopped{false};
  RawServer server([&](RawConn& c) {
    c.ReadRequest();
    std::string chunk(64 * 1024, 'x');
    // 64 MiB announced; the client must hang up long before that.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n");
    for (int i = 0; i < 1024 && c.Write(chunk); ++i) {
    }
    writer_stopped = true;
  });
  auto res = Do(Background(), {.url = server.url(), .max_body = 512});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string(512, 'x'));
  EXPECT_TRUE(res->truncated);
  EXPECT_FALSE(res->body_error);
}

TEST(HttpTest, ResetInMidBodyKeepsStatusAndReportsTheBodyError) {
  RawServer server([&](RawConn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":7,");
    c.Reset();
  });
  auto res = Do(Background(), {.url = server.url() + "/job"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"id\":7,");
  ASSERT_TRUE(res->body_error);
  EXPECT_TRUE(res->body_error.Message().starts_with("Get \"" + server.url() + "/job\": "))
      << res->body_error.Message();
}

// A server that accepts and never answers, for the time-out and cancellation.
class SilentServer {
 public:
  SilentServer()
      : server_([this](RawConn& c) {
          c.ReadRequest();
          arrived_.count_down();
          c.WaitClosed();
        }) {}
  std::string url() const { return server_.url() + "/api/gpu/heartbeat"; }
  void WaitForRequest() { arrived_.wait(); }

 private:
  std::latch arrived_{1};
  RawServer server_;
};

TEST(HttpTest, OverallTimeOutEndsASilentExchange) {
  SilentServer server;
  auto res = Do(Background(), {.method = "POST", .url = server.url(), .body = "{}", .timeout = 300ms});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(res.error().Message().starts_with("Post \"" + server.url() + "\": context deadline exceeded"))
      << res.error().Message();
}

TEST(HttpTest, CancellationAbortsTheTransferInFlight) {
  SilentServer server;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    server.WaitForRequest();
    cancel();
  });
  auto res = Do(ctx, {.url = server.url()});
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_EQ(res.error().Message(), "Get \"" + server.url() + "\": context canceled");
}

TEST(HttpTest, ContextDeadlineEndsTheTransfer) {
  SilentServer server;
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto res = Do(ctx, {.url = server.url()});
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded));
}

TEST(HttpTest, EndedContextSendsNothing) {
  RawServer server([](RawConn& c) { c.Write(HttpResponse(200, "")); });
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto res = Do(ctx, {.url = server.url()});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpTest, RefusedConnectionNamesMethodAndURL) {
  int port;
  {
    RawServer gone([](RawConn&) {});
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/gpu/register";
  auto res = Do(Background(), {.method = "POST", .url = url});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("Post \"" + url + "\": ")) << res.error().Message();
  EXPECT_FALSE(Is(res.error(), ErrDeadlineExceeded));
}

TEST(HttpTest, HeadersWithoutBodyAreStillAResponse) {
  RawServer server([](RawConn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  auto res = Do(Background(), {.url = server.url()});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
}

// A reply that leaves the connection open, echoing the request line's path.
std::string KeptReply(const std::string& request) {
  std::string path = request.substr(0, request.find(' ', request.find(' ') + 1));
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", path.size(),
                     path);
}

// Polls and heartbeats through one Channel: a server that keeps the
// connection open sees one connection for all of them; one that closes it,
// saying so or not, gets a new one for each, and no request fails for it.
TEST(HttpChannelTest, ReusesTheConnectionWhileTheServerKeepsIt) {
  struct Case {
    const char* name;
    RawServer::Handler handler;
    int connections;
  };
  const Case cases[] = {
      {"kept alive",
       [](RawConn& c) {
         for (std::string req; !(req = c.ReadRequest()).empty();) c.Write(KeptReply(req));
       },
       1},
      {"closed, said so",
       [](RawConn& c) {
         std::string req = c.ReadRequest();
         c.Write(HttpResponse(200, req.substr(0, req.find(' ', req.find(' ') + 1))));
       },
       4},
      {"closed without a word",
       [](RawConn& c) {
         std::string req = c.ReadRequest();
         c.Write(KeptReply(req));
       },
       4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer server(tc.handler);
    Channel channel;
    for (int i = 0; i < 4; ++i) {
      const bool post = i % 2 == 1;
      std::string path = "/api/" + std::to_string(i);
      auto res = channel.Do(Background(), {.method = post ? "POST" : "GET",
                                           .url = server.url() + path,
                                           .body = post ? R"({"n":1})" : "",
                                           .timeout = 10s});
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, (post ? "POST " : "GET ") + path);
    }
    EXPECT_EQ(server.connections(), tc.connections);
  }
}

// A request cancelled in flight leaves the Channel as good as new: the next
// one is answered (on a connection of its own: the aborted one is closed).
TEST(HttpChannelTest, ARequestAfterACancelledOneIsAnswered) {
  RawServer kept([](RawConn& c) {
    for (std::string req; !(req = c.ReadRequest()).empty();) c.Write(KeptReply(req));
  });
  SilentServer silent;
  Channel channel;
  ASSERT_TRUE(channel.Do(Background(), {.url = kept.url() + "/first", .timeout = 10s}));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    silent.WaitForRequest();
    cancel();
  });
  auto aborted = channel.Do(ctx, {.url = silent.url()});
  canceller.join();
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(Is(aborted.error(), ErrCanceled));
  auto res = channel.Do(Background(), {.url = kept.url() + "/next", .timeout = 10s});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "GET /next");
  EXPECT_EQ(kept.connections(), 1);
}

// Requests from many threads at once, each with its own handles or through
// one Channel, all get their own answers.
TEST(HttpTest, ManyThreadsShareTheClient) {
  RawServer server([](RawConn& c) {
    for (std::string req; !(req = c.ReadRequest()).empty();) c.Write(KeptReply(req));
  });
  Channel channel;
  const std::pair<const char*, std::function<Result<Response>(const Request&)>> ways[] = {
      {"Do", [](const Request& r) { return Do(Background(), r); }},
      {"Channel", [&channel](const Request& r) { return channel.Do(Background(), r); }},
  };
  for (const auto& [name, send] : ways) {
    SCOPED_TRACE(name);
    constexpr int kThreads = 8, kEach = 10;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
          auto res = send({.url = server.url() + path, .timeout = 10s});
          if (res && res->status == 200 && res->body == "GET " + path) ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
  }
}

}  // namespace
}  // namespace zent::http
