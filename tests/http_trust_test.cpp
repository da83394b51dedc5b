// The deployment's extra CA reaches the worker's plain HTTPS client too:
// trusted besides the system's store, never in place of the checks. And an
// exchange begun on HTTPS is never redirected out of it.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "http/http.h"
#include "support/httpsmirror.h"
#include "support/rawserver.h"
#include "support/tlsserver.h"

namespace zent::http {
namespace {

TEST(HttpTrust, TheConfiguredCAIsTrustedAndNothingElse) {
  testing::HttpsMirror m;
  ASSERT_TRUE(m.Started()) << m.Error();
  m.Put("hello", "hi");
  testing::TempDir dir;
  testing::TestCA other(dir / "other");
  ASSERT_TRUE(other.Ok());

  auto got = Do(Background(), {.url = m.Base() + "/hello", .ca_file = m.CAFile()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hi");

  for (const std::string& ca : {std::string(), other.CertFile().string()}) {
    SCOPED_TRACE(ca);
    auto refused = Do(Background(), {.url = m.Base() + "/hello", .ca_file = ca});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("SSL certificate problem"), std::string::npos)
        << refused.error().Message();
  }

  auto missing = Do(Background(), {.url = m.Base() + "/hello", .ca_file = (dir / "none.pem").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("Get \"" + m.Base() + "/hello\": ca_file ", 0), 0u)
      << missing.error().Message();
}

TEST(HttpRedirect, AnExchangeBegunOnHttpsNeverLeavesIt) {
  testing::TempDir dir;
  testing::TestCA ca(dir / "ca");
  ASSERT_TRUE(ca.Ok());
  // Both servers answer /to/<where> with a redirect to the other server or
  // to themselves, and anything else with the request line.
  std::atomic<int> plainPort{0}, tlsPort{0};
  std::atomic<int> plainRequests{0};
  auto answer = [&](std::string_view head) {
    std::string path = testing::RequestPath(head);
    if (path == "/to/plain") return fmt::format("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:{}/rpc\r\n"
                                                "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                                plainPort.load());
    if (path == "/to/tls") return fmt::format("HTTP/1.1 307 Temporary Redirect\r\nLocation: https://localhost:{}/rpc\r\n"
                                              "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                              tlsPort.load());
    return testing::HttpResponse(200, head.substr(0, head.find('\r')));
  };
  testing::RawServer plain([&](testing::RawConn& c) {
    ++plainRequests;
    c.Write(answer(c.ReadRequest()));
  });
  testing::TlsServer tls(ca, [&](testing::TlsConn& c) {
    c.Write(answer(c.ReadRequest()));
    c.End();
  });
  ASSERT_TRUE(tls.Ok());
  plainPort = plain.port();
  tlsPort = tls.port();

  struct Case {
    std::string url;
    std::string body;  // empty: the redirect is refused
  } cases[] = {
      {tls.url() + "/to/plain", ""},
      {tls.url() + "/to/tls", "POST /rpc HTTP/1.1"},
      {plain.url() + "/to/tls", "POST /rpc HTTP/1.1"},
      {plain.url() + "/to/plain", "POST /rpc HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    plainRequests = 0;
    auto res = Do(Background(), {.method = "POST", .url = c.url, .body = R"({"id":1})", .ca_file = ca.CertFile().string()});
    if (!c.body.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->body, c.body);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), fmt::format("Post \"{}\": redirect must use https", c.url));
    EXPECT_EQ(plainRequests.load(), 0);
  }
}

// Polls through one Channel to an HTTPS coordinator that keeps the
// connection open: one connection and one handshake for all of them, the
// deployment's CA trusted on each.
TEST(HttpTrust, AChannelKeepsItsTlsConnection) {
  testing::TempDir dir;
  testing::TestCA ca(dir / "ca");
  ASSERT_TRUE(ca.Ok());
  testing::TlsServer tls(ca, [](testing::TlsConn& c) {
    for (std::string head; !(head = c.ReadRequest()).empty();) {
      std::string path = testing::RequestPath(head);
      c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", path.size(), path));
    }
  });
  ASSERT_TRUE(tls.Ok());
  Channel channel;
  for (int i = 0; i < 3; ++i) {
    std::string path = "/api/gpu/job/" + std::to_string(i);
    auto res = channel.Do(Background(), {.url = tls.url() + path, .ca_file = ca.CertFile().string()});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, path);
  }
  EXPECT_EQ(tls.connections(), 1);
  // The CA is still checked on a Channel: without it no connection is made.
  Channel untrusting;
  auto refused = untrusting.Do(Background(), {.url = tls.url() + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("SSL certificate problem"), std::string::npos) << refused.error().Message();
}

}  // namespace
}  // namespace zent::http
