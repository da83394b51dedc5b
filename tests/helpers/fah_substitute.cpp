// A substitute Folding@home client for the tests, built to what the worker
// relies on: started as `fah-client --config <dir>/config.xml` in its data
// directory, it reads config.xml, listens on the loopback port that
// http-addresses names, serves the WebSocket API at /api/websocket (sends a
// first message, then records every text message it receives), and runs
// until it is killed.
//
// What it records, one line each, in commands.log in its working directory:
//   start paused=<true|false> user=<user attribute as written> team=<team>
//   <each text message received>
//
// FAH_SUBSTITUTE_MODE makes it misbehave the way real clients can:
//   noport   never opens its port
//   silent   accepts connections but never sends its first message
//   die      exits right after the first command it receives
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::mutex recordMu;

void record(const std::string& line) {
  std::lock_guard lock(recordMu);
  // Binary: one "\n" per line on every host.
  std::ofstream out("commands.log", std::ios::app | std::ios::binary);
  out << line << "\n";
}

std::string setting(const std::string& xml, const std::string& name) {
  std::smatch m;
  if (std::regex_search(xml, m, std::regex("<" + name + " v=(\"[^\"]*\")/>"))) return m[1];
  return "";
}

std::string unquote(std::string s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

void serve(tcp::socket sock, const std::string& mode) {
  try {
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept();
    if (mode != "silent") {
      ws.text(true);
      ws.write(net::buffer(std::string(R"({"type":"hello","version":"8.5.6-substitute"})")));
    }
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf);
      record(beast::buffers_to_string(buf.data()));
      if (mode == "die") std::_Exit(3);
    }
  } catch (const std::exception&) {
    // The worker closes each connection after its one command.
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--config") {
    std::cerr << "usage: fah-client --config <config.xml>\n";
    return 2;
  }
  // Read and closed at once: the worker rewrites config.xml while the client
  // runs, which Windows refuses for a file still open.
  std::string xml;
  {
    std::ifstream in(argv[2]);
    std::stringstream ss;
    ss << in.rdbuf();
    xml = ss.str();
  }
  std::string addr = unquote(setting(xml, "http-addresses"));
  auto colon = addr.rfind(':');
  if (addr.substr(0, colon) != "127.0.0.1") {
    std::cerr << "fah-client substitute: no loopback http-addresses in " << argv[2] << "\n";
    return 2;
  }
  int port = std::stoi(addr.substr(colon + 1));
  record("start paused=" + unquote(setting(xml, "paused")) + " user=" + setting(xml, "user") +
         " team=" + unquote(setting(xml, "team")));
  const char* modeEnv = std::getenv("FAH_SUBSTITUTE_MODE");
  std::string mode = modeEnv ? modeEnv : "";
  if (mode == "noport") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  std::cout << "fah-client substitute listening on 127.0.0.1:" << port << std::endl;
  for (;;) {
    tcp::socket sock(ioc);
    acceptor.accept(sock);
    std::thread(serve, std::move(sock), mode).detach();
  }
}
