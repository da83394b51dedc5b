// The metrics listener as Windows treats ports: SO_REUSEADDR there would let
// a second socket share the worker's port.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "support/support.h"

namespace zent::metrics {
namespace {

std::string nothing() { return {}; }

uint16_t portOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A socket of another program that asks to share the port, as a listener
// with SO_REUSEADDR would.
bool sharingSocketBinds(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  closesocket(s);
  return bound;
}

TEST(WindowsMetrics, TheWorkersPortIsItsAlone) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  auto first = Server::Start(ServerOptions{.listen = "127.0.0.1:0", .render = nothing});
  ASSERT_TRUE(first) << first.error().Message();
  const std::string address = (*first)->Address();
  auto second = Server::Start(ServerOptions{.listen = address, .render = nothing});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("metrics: listen " + address + ": the port is in use by another program"),
            std::string::npos)
      << second.error().Message();
  EXPECT_FALSE(sharingSocketBinds(portOf(address)));
  // Once the worker lets it go, the port is free again.
  (*first)->Stop();
  first->reset();
  auto again = Server::Start(ServerOptions{.listen = address, .render = nothing});
  EXPECT_TRUE(again) << again.error().Message();
  WSACleanup();
}

TEST(WindowsMetrics, ListeningBeyondLoopbackSaysWhatTheFirewallWillAsk) {
  struct Case {
    const char* listen;
    bool note;
  } cases[] = {{"127.0.0.1:0", false}, {"0.0.0.0:0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    testing::LogCapture logs;
    auto server = Server::Start(ServerOptions{.listen = c.listen, .render = nothing});
    ASSERT_TRUE(server) << server.error().Message();
    bool said = logs.Contains("metrics listen beyond this computer: Windows Firewall asks once");
    EXPECT_EQ(said, c.note) << logs.Text();
    if (c.note) EXPECT_NE(logs.Text().find("TCP port " + std::to_string(portOf((*server)->Address()))), std::string::npos);
  }
}

}  // namespace
}  // namespace zent::metrics
