// The Folding@home client control against the tests' substitute client
// (tests/helpers/fah_substitute.cpp): ports, the WebSocket command, and the
// client process started, paused, resumed, restarted and killed.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "fah/control.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::fah {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using testing::Eventually;
using testing::ReadFile;
using testing::TempDir;

// Listening sockets on 127.0.0.1 that hold their ports while they live.
class PortHolder {
 public:
  bool Take(int port) {
    auto a = std::make_unique<tcp::acceptor>(ioc_);
    boost::system::error_code ec;
    a->open(tcp::v4(), ec);
    if (!ec) a->bind({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (!ec) a->listen(1, ec);
    if (ec) return false;
    held_.push_back(std::move(a));
    return true;
  }
  // Holds `n` consecutive ports, the first of them free on this machine now;
  // returns the first.
  int TakeRun(int n) {
    for (int base = 21000 + (getpid() % 500) * 20;; base += 20) {
      held_.clear();
      bool all = true;
      for (int p = base; p < base + n && all; ++p) all = Take(p);
      if (all) return base;
    }
  }
  void Release() { held_.clear(); }

 private:
  net::io_context ioc_;
  std::vector<std::unique_ptr<tcp::acceptor>> held_;
};

std::string Substitute() { return fs::absolute(testing::BuildDir() / "tests" / "fah_substitute").string(); }

// The lines the substitute recorded.
std::vector<std::string> Recorded(const fs::path& dir) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir / "commands.log"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

constexpr auto kPause = R"({"cmd":"state","state":"pause"})";
constexpr auto kFold = R"({"cmd":"state","state":"fold"})";

TEST(FreePort, TakesTheFirstFreeOfSixteen) {
  PortHolder h;
  int base = h.TakeRun(1);
  auto got = freePort(base);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, base + 1);

  h.Release();
  base = h.TakeRun(16);
  got = freePort(base);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("no free port for fah-client near {}", base));
}

TEST(WaitPort, GivesUpOrEndsWithItsContext) {
  PortHolder h;
  int port = h.TakeRun(1);
  h.Release();  // nothing listens there now
  auto start = Clock::now();
  EXPECT_EQ(waitPort(Background(), port, 300ms).Message(), "fah-client did not open its local api");
  EXPECT_GE(Clock::now() - start, 300ms);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  start = Clock::now();
  EXPECT_TRUE(Is(waitPort(ctx, port), ErrCanceled));
  EXPECT_LT(Clock::now() - start, 1s);

  ASSERT_TRUE(h.Take(port));
  EXPECT_FALSE(waitPort(Background(), port, 1s));
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports.Release();
    opt = ControlOptions{.DataDir = (dir.path() / "fah").string(), .User = "0xAbC", .TeamID = 1066107,
                         .HTTPPort = ports.TakeRun(4)};
    ports.Release();
  }
  std::unique_ptr<runtimeCtrl> Make() { return std::make_unique<runtimeCtrl>(opt, Substitute()); }
  std::vector<std::string> Lines() { return Recorded(opt.DataDir); }
  bool WaitLines(size_t n) {
    return Eventually([&] { return Lines().size() >= n; });
  }
  std::string Config() { return ReadFile(fs::path(opt.DataDir) / "config.xml"); }

  TempDir dir;
  PortHolder ports;
  ControlOptions opt;
};

TEST_F(ControlTest, PauseStartsAPausedClientAndSendsPause) {
  auto rt = Make();
  ASSERT_FALSE(rt->Pause(Background()));
  EXPECT_TRUE(rt->alive());
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"start paused=true user=\"0xAbC\" team=1066107", kPause}));
  EXPECT_NE(Config().find("<paused v=\"true\"/>"), std::string::npos);
  EXPECT_NE(ReadFile(fs::path(opt.DataDir) / "log.txt").find("listening on 127.0.0.1:"), std::string::npos);

  // The running client is not restarted: only config.xml and the command.
  Error resumed = rt->Resume(Background());
  ASSERT_FALSE(resumed) << resumed.Message();
  ASSERT_TRUE(WaitLines(3));
  EXPECT_EQ(Lines().back(), kFold);
  EXPECT_NE(Config().find("<paused v=\"false\"/>"), std::string::npos);
}

TEST_F(ControlTest, ATakenPortMovesTheClientToTheNextOne) {
  ASSERT_TRUE(ports.Take(opt.HTTPPort));
  auto rt = Make();
  ASSERT_FALSE(rt->Resume(Background()));
  int want = opt.HTTPPort + 1;
  EXPECT_EQ(rt->wsURL(), fmt::format("ws://127.0.0.1:{}/api/websocket", want));
  EXPECT_NE(Config().find(fmt::format("<http-addresses v=\"127.0.0.1:{}\"/>", want)), std::string::npos);
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(Lines().back(), kFold);
}

// The client dies between commands: the next resume starts a new one
// (unpaused) and sends it the fold command.
TEST_F(ControlTest, AClientThatDiedIsStartedAgain) {
  testing::ScopedEnv mode("FAH_SUBSTITUTE_MODE", "die");
  auto rt = Make();
  ASSERT_FALSE(rt->Pause(Background()));
  ASSERT_TRUE(Eventually([&] { return !rt->alive(); }));
  ASSERT_FALSE(rt->Resume(Background()));
  ASSERT_TRUE(WaitLines(4));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"start paused=true user=\"0xAbC\" team=1066107", kPause,
                                               "start paused=false user=\"0xAbC\" team=1066107", kFold}));
}

TEST_F(ControlTest, KillEndsTheClient) {
  auto rt = Make();
  ASSERT_FALSE(rt->Resume(Background()));
  rt->kill();
  EXPECT_TRUE(Eventually([&] { return !rt->alive(); }));
  auto err = WSClient{rt->wsURL()}.Pause(Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("fah client api: ")) << err.Message();
}

// A client that never opens its port: the start waits for it until the
// caller's context ends, and the process is left for the caller to kill.
TEST_F(ControlTest, AClientThatNeverOpensItsPort) {
  testing::ScopedEnv mode("FAH_SUBSTITUTE_MODE", "noport");
  auto rt = Make();
  auto [ctx, cancel] = WithTimeout(Background(), 500ms);
  EXPECT_TRUE(Is(rt->ensure(ctx, false), ErrDeadlineExceeded));
  EXPECT_TRUE(rt->alive());
  rt->kill();
  EXPECT_TRUE(Eventually([&] { return !rt->alive(); }));
}

// A client that accepts the connection and never speaks still gets the
// command, after the 2 s read limit.
TEST_F(ControlTest, ASilentClientStillGetsTheCommand) {
  testing::ScopedEnv mode("FAH_SUBSTITUTE_MODE", "silent");
  auto rt = Make();
  ASSERT_FALSE(rt->ensure(Background(), true));
  auto start = Clock::now();
  ASSERT_FALSE(WSClient{rt->wsURL()}.Pause(Background()));
  EXPECT_GE(Clock::now() - start, 2s);
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(Lines().back(), kPause);
}

// The client always runs in its data directory: a relative data directory
// must still reach it with the right program and config path.
TEST_F(ControlTest, RelativeDataDirectory) {
  auto old = fs::current_path();
  std::string bin = Substitute();
  fs::current_path(dir.path());
  opt.DataDir = "rel/fah";
  auto rt = std::make_unique<runtimeCtrl>(opt, bin);
  fs::current_path(old);
  Error err = rt->Resume(Background());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir.path() / "rel/fah/commands.log"); }));
  EXPECT_NE(ReadFile(dir.path() / "rel/fah/commands.log").find("start paused=false"), std::string::npos);
}

TEST_F(ControlTest, StartFailures) {
  auto missing = std::make_unique<runtimeCtrl>(opt, (dir.path() / "no-such-client").string());
  auto err = missing->Resume(Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("start fah-client: ")) << err.Message();
  EXPECT_FALSE(missing->alive());

  // A client that cannot start does not fold: its pause has taken effect,
  // so the paid work that asks for it does not hold every idle provider.
  EXPECT_FALSE(missing->Pause(Background()));
  EXPECT_FALSE(missing->alive());

  // Every candidate port taken.
  for (int p = opt.HTTPPort; p < opt.HTTPPort + 16; ++p) ports.Take(p);
  auto rt = Make();
  err = rt->Resume(Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), fmt::format("no free port for fah-client near {}", opt.HTTPPort));
  EXPECT_FALSE(rt->Pause(Background()));
}

}  // namespace
}  // namespace zent::fah
