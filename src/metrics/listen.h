// How the metrics listener holds its port on each host.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace zent::metrics::detail {

// Sets on `acceptor` (open, not yet bound) what makes its bind fail while
// any other socket holds the port, and lets the worker listen again at once
// after a restart where the host allows that without sharing the port.
void claimPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Whether a failed bind means that another socket holds the port.
bool portTaken(const boost::system::error_code& ec);

// What listening beyond loopback on `port` means for the owner on this host,
// one line in both languages; empty when nothing needs saying.
std::string beyondLoopbackNote(uint16_t port);

}  // namespace zent::metrics::detail
