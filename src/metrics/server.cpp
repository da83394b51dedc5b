#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "metrics/listen.h"
#include "metrics/metrics.h"

namespace zent::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl {
  ServerOptions opts;
  // Bound to a loopback address: only requests that name a loopback host
  // are answered (see loopbackHost).
  bool loopbackOnly = false;
  // Connections open now; touched on the server's thread only, and by the
  // connections the io context still holds when it goes: declared before
  // it, so it outlives them.
  int open = 0;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string address;

  void accept();
};

namespace {

// Whether a Host header names this machine's loopback: "localhost" or a
// name below it, or a loopback address, with or without a port. A web page
// the owner opens can reach a loopback server only through a name it
// controls (DNS rebinding), and its requests carry that name.
bool loopbackHost(std::string_view host) {
  host = TrimSpace(host);
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string name = ToLowerASCII(host);
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  beast::error_code ec;
  const auto addr = asio::ip::make_address(name, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

// One scrape: read one request head within the deadline, answer, close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)), buffer_(server.opts.maxHeaderBytes), server_(server) {
    ++server_.open;
    parser_.header_limit(static_cast<std::uint32_t>(server.opts.maxHeaderBytes));
    parser_.body_limit(0);
  }
  ~Connection() { --server_.open; }

  void Start() {
    stream_.expires_after(server_.opts.deadline);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return reply(http::status::request_header_fields_too_large, "request head too large\n");
    }
    // A client that sent nothing whole before the deadline, or went away,
    // gets no answer: there is no request to answer.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) return reply(http::status::bad_request, "bad request\n");
    const auto& req = parser_.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/metrics") return reply(http::status::not_found, "not found: only /metrics is served here\n");
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return reply(http::status::method_not_allowed, "only GET /metrics\n", "GET, HEAD");
    }
    head_ = req.method() == http::verb::head;
    if (server_.loopbackOnly) {
      auto host = req.find(http::field::host);
      if (host != req.end() && !loopbackHost(std::string_view(host->value().data(), host->value().size()))) {
        return reply(http::status::forbidden, "forbidden: this endpoint answers only to a loopback host name\n");
      }
    }
    reply(http::status::ok, server_.opts.render(), "", kContentType);
  }

  void reply(http::status status, std::string body, std::string_view allow = "",
             std::string_view type = "text/plain; charset=utf-8") {
    res_.result(status);
    res_.version(11);
    res_.set(http::field::content_type, std::string(type));
    if (!allow.empty()) res_.set(http::field::allow, std::string(allow));
    res_.keep_alive(false);
    res_.body() = std::move(body);
    res_.prepare_payload();
    if (head_) res_.body().clear();
    stream_.expires_after(server_.opts.deadline);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.close();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> res_;
  bool head_ = false;
  Server::Impl& server_;
};

// Past the connection limit a new client is told so at once, in what fits
// a socket's send buffer without waiting, and closed.
void refuseBusy(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: "
      "close\r\n\r\nbusy\n";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
  socket.close(ec);
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      if (open >= opts.maxConnections) {
        refuseBusy(socket);
      } else {
        std::make_shared<Connection>(std::move(socket), *this)->Start();
      }
    }
    accept();
  });
}

Result<Endpoint> ParseListen(std::string_view listen) {
  Endpoint ep;
  std::string_view port = listen;
  if (auto colon = listen.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = listen.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    ep.host = std::string(host);
    port = listen.substr(colon + 1);
  }
  if (ep.host.empty()) ep.host = "127.0.0.1";
  int value = -1;
  if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos) {
    value = std::stoi(std::string(port));
  }
  if (value < 0 || value > 65535) return Fail(Errorf("metrics.listen {}: the port must be 0 to 65535", Quote(listen)));
  ep.port = static_cast<uint16_t>(value);
  beast::error_code ec;
  asio::ip::make_address(ep.host, ec);
  if (ec) return Fail(Errorf("metrics.listen {}: {} is not an IP address", Quote(listen), Quote(ep.host)));
  return ep;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  auto ep = ParseListen(opts.listen);
  if (!ep) return Fail(ep.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  tcp::endpoint where(asio::ip::make_address(ep->host), ep->port);
  beast::error_code ec;
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) detail::claimPort(impl->acceptor, ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec && detail::portTaken(ec)) {
    return Fail(Errorf("metrics: listen {}: the port is in use by another program, another worker perhaps; "
                       "give each worker its own metrics.listen",
                       impl->opts.listen));
  }
  if (ec) return Fail(Errorf("metrics: listen {}: {}", impl->opts.listen, ec.message()));
  auto bound = impl->acceptor.local_endpoint();
  impl->loopbackOnly = bound.address().is_loopback();
  if (!impl->loopbackOnly) {
    if (std::string note = detail::beyondLoopbackNote(bound.port()); !note.empty()) log::Print(note);
  }
  impl->address = bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                          : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  impl->accept();
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Address() const { return impl_->address; }

void Server::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->io.stop();
  });
  impl_->thread.join();
}

}  // namespace zent::metrics
