#include "fah/control.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "fah/install.h"
#include "procjob/procjob.h"

namespace zent::fah {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Error errNotReady = Error::New("fah client is not running");

namespace {

constexpr int kPortCandidates = 16;
constexpr Duration kPortTry = 50ms;
constexpr Duration kConnectTry = 100ms;
constexpr Duration kWSStep = 2s;

const tcp::endpoint loopback(int port) { return {net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}; }

// Runs `ioc` until `done` holds, `limit` passes or `ctx` ends. The handlers
// it leaves queued own what they touch, so they may run later or never.
void runUntil(net::io_context& ioc, const Context& ctx, Duration limit, const bool& done) {
  struct Ends {
    bool timedOut = false, cancelled = false;
  };
  auto ends = std::make_shared<Ends>();
  net::steady_timer timer(ioc, limit);
  timer.async_wait([ends](beast::error_code ec) {
    if (!ec) ends->timedOut = true;
  });
  auto stop = ctx.OnDone([&ioc, ends] { net::post(ioc, [ends] { ends->cancelled = true; }); });
  ioc.restart();
  while (!done && !ends->timedOut && !ends->cancelled) ioc.run_one();
}

// Runs one asynchronous operation on `ioc` to its end. `start` begins it and
// hands the completion on; the operation is cancelled (through `sock`) when
// `limit` passes or `ctx` ends, and their error is returned then.
Error runOp(net::io_context& ioc, tcp::socket& sock, const Context& ctx, Duration limit,
            const std::function<void(std::function<void(beast::error_code)>)>& start) {
  struct Op {
    bool finished = false;
    beast::error_code ec;
  };
  auto op = std::make_shared<Op>();
  start([op](beast::error_code ec) {
    op->finished = true;
    op->ec = ec;
  });
  runUntil(ioc, ctx, limit, op->finished);
  bool cut = !op->finished;
  if (cut) {
    beast::error_code ignored;
    sock.cancel(ignored);
    while (!op->finished) ioc.run_one();
  }
  if (ctx.Done()) return ctx.Err();
  if (cut) return Error::New("i/o timeout");
  if (op->ec) return Error::New(op->ec.message());
  return {};
}

struct WSAddress {
  std::string host;  // with the port, for the Host header
  int port = 0;
  std::string path;
};

// ws://127.0.0.1:<port>/<path>; the API is always on the loopback address,
// which no proxy ever serves, so none is consulted.
Result<WSAddress> parseWS(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return Fail(Errorf("malformed ws url {}", Quote(url)));
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  WSAddress a{std::string(url.substr(0, slash)), 0, slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
  auto colon = a.host.rfind(':');
  if (colon == std::string::npos || a.host.substr(0, colon) != "127.0.0.1") return Fail(Errorf("malformed ws url {}", Quote(url)));
  try {
    a.port = std::stoi(a.host.substr(colon + 1));
  } catch (const std::exception&) {
    return Fail(Errorf("malformed ws url {}", Quote(url)));
  }
  return a;
}

}  // namespace

Result<int> freePort(int prefer) {
  for (int port = prefer; port < prefer + kPortCandidates; ++port) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    beast::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(loopback(port), ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return port;
  }
  return Fail(Errorf("no free port for fah-client near {}", prefer));
}

Error waitPort(const Context& ctx, int port, Duration limit) {
  auto deadline = Clock::now() + limit;
  auto next = Clock::now();
  for (;;) {
    net::io_context ioc;
    tcp::socket sock(ioc);
    Error err = runOp(ioc, sock, ctx, kConnectTry,
                       [&](auto done) { sock.async_connect(loopback(port), [done](beast::error_code ec) { done(ec); }); });
    if (!err) return {};
    if (ctx.Done()) return ctx.Err();
    next += kPortTry;
    if (next >= deadline) {
      if (ctx.WaitUntil(deadline)) return ctx.Err();
      return Error::New("fah-client did not open its local api");
    }
    if (ctx.WaitUntil(next)) return ctx.Err();
  }
}

Error WSClient::command(const Context& ctx, std::string_view state) const {
  auto addr = parseWS(URL);
  if (!addr) return Wrapf(addr.error(), "fah client api: {}", addr.error());
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  tcp::socket& sock = ws.next_layer();
  // The connection and the opening handshake share one 2 s limit.
  auto handshakeBy = Clock::now() + kWSStep;
  Error err = runOp(ioc, sock, ctx, kWSStep,
                     [&](auto done) { sock.async_connect(loopback(addr->port), [done](beast::error_code ec) { done(ec); }); });
  if (!err) {
    err = runOp(ioc, sock, ctx, std::max(Duration::zero(), Duration(handshakeBy - Clock::now())), [&](auto done) {
      ws.async_handshake(addr->host, addr->path, [done](beast::error_code ec) { done(ec); });
    });
  }
  if (err) return Wrapf(err, "fah client api: {}", err);

  // The client's first message is read and ignored, for at most 2 s. The
  // read is left pending rather than cancelled (which would break the
  // stream): the command is written beside it, and closing the connection
  // ends it.
  struct First {
    beast::flat_buffer buf;
    bool finished = false;
  };
  auto first = std::make_shared<First>();
  ws.async_read(first->buf, [first](beast::error_code, size_t) { first->finished = true; });
  runUntil(ioc, ctx, kWSStep, first->finished);

  std::string text = R"({"cmd":"state","state":")" + std::string(state) + R"("})";
  ws.text(true);
  err = runOp(ioc, sock, ctx, kWSStep, [&](auto done) {
    ws.async_write(net::buffer(text), [done](beast::error_code ec, size_t) { done(ec); });
  });
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  while (!first->finished) ioc.run_one();
  if (err) return Wrapf(err, "fah client {}: {}", state, err);
  return {};
}

// --- runtimeCtrl ---------------------------------------------------------------

runtimeCtrl::runtimeCtrl(ControlOptions opt, std::string bin) : opt_(std::move(opt)), bin_(std::move(bin)) {
  // The client runs in its data directory: a relative data directory or
  // program path would be looked up again from inside it.
  std::error_code ec;
  if (auto abs = fs::absolute(PathFromUTF8(opt_.DataDir), ec); !ec) opt_.DataDir = PathToUTF8(abs.generic_u8string());
  if (auto abs = fs::absolute(PathFromUTF8(bin_), ec); !ec && bin_.find_first_of("/\\") != std::string::npos) bin_ = PathToUTF8(abs);
}

runtimeCtrl::~runtimeCtrl() {
  kill();
  if (waiter_.joinable()) waiter_.join();
}

int runtimeCtrl::preferredPort() const { return opt_.HTTPPort > 0 ? opt_.HTTPPort : kDefaultAPIPort; }

bool runtimeCtrl::aliveLocked() const { return cmd_ && !exited_; }

bool runtimeCtrl::alive() {
  std::lock_guard lock(mu_);
  return aliveLocked();
}

std::string runtimeCtrl::wsURL() {
  std::lock_guard lock(mu_);
  return fmt::format("ws://127.0.0.1:{}/api/websocket", port_);
}

void runtimeCtrl::kill() {
  process::Child c;
  {
    std::lock_guard lock(mu_);
    c = cmd_;
  }
  if (c) (void)c.Kill();
}

Error runtimeCtrl::ensure(const Context& ctx, bool paused) {
  std::unique_lock lock(mu_);
  if (aliveLocked()) {
    int port = port_;
    lock.unlock();
    auto written = writeConfig(opt_.DataDir, opt_.User, opt_.TeamID, port, paused);
    return written ? Error{} : written.error();
  }
  auto port = freePort(preferredPort());
  if (!port) return port.error();
  if (auto written = writeConfig(opt_.DataDir, opt_.User, opt_.TeamID, *port, paused); !written) {
    return written.error();
  }
  std::string logPath = opt_.DataDir + "/log.txt";
  {
    // The log must be writable before the client starts: its output goes
    // nowhere else.
    std::ofstream probe(PathFromUTF8(logPath), std::ios::app);
    if (!probe) return Errorf("open {}: {}", logPath, std::strerror(errno));
  }
  process::Options po{
      .program = bin_,
      .args = {"--config", opt_.DataDir + "/config.xml"},
      .env = {},
      .dir = opt_.DataDir,
      .stdout_to = process::Stream::File,
      .stderr_to = process::Stream::Stdout,
      .stdout_file = logPath,
      .window = process::Window::Hidden,
      .group = process::Group::New,
      // In the job before it runs, so nothing it starts escapes the job.
      .before_run = [](const process::Child& c) {
        if (Error err = procjob::Assign(c)) log::Printf("fah job object: {}", err);
      },
  };
  auto child = process::Start(po);
  if (!child) return Wrapf(child.error(), "start fah-client: {}", child.error());
  // The previous client has ended (its waiter said so under this lock, and
  // took the lock for the last time doing it): its waiter is joined now
  // rather than at the end, so a client that keeps dying does not leave a
  // thread behind for every start.
  if (waiter_.joinable()) waiter_.join();
  cmd_ = *child;
  port_ = *port;
  exited_ = false;
  waiter_ = std::thread([this, c = *child] {
    (void)c.Wait();
    std::lock_guard lock(mu_);
    exited_ = true;
  });
  lock.unlock();
  return waitPort(ctx, *port);
}

Error runtimeCtrl::Pause(const Context& ctx) {
  Error err = ensure(ctx, true);
  // A client that could not be started does not fold: the pause has taken
  // effect. Failing it would hold every idle provider paused after each
  // job, as the session keeps retrying a pause until it succeeds.
  if (!alive()) return {};
  if (err) return err;
  // A client that cannot be paused must not go on folding.
  if (Error err = WSClient{wsURL()}.Pause(ctx)) kill();
  return {};
}

Error runtimeCtrl::Resume(const Context& ctx) {
  if (Error err = ensure(ctx, false)) return err;
  if (alive()) return WSClient{wsURL()}.Resume(ctx);
  return errNotReady;
}

}  // namespace zent::fah
