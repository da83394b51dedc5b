#include "metrics/listen.h"

namespace zent::metrics::detail {

// On Linux SO_REUSEADDR only lets a new listener take a port whose old
// connections linger in TIME_WAIT (a worker restarted at once); a port that
// another socket listens on is still refused.
void claimPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

// EACCES here is a port below 1024 for a user without the right to it.
bool portTaken(const boost::system::error_code& ec) { return ec == boost::asio::error::address_in_use; }

// No firewall asks anyone here: the owner's own rules decide.
std::string beyondLoopbackNote(uint16_t) { return {}; }

}  // namespace zent::metrics::detail
