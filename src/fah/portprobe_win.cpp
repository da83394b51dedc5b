#include "fah/portprobe.h"

#include <winsock2.h>

namespace zent::fah::detail {

// Windows lets a socket share a port that another socket already holds in
// more cases than Linux does (asking for reuse is enough, even against a
// listener of the same user); SO_EXCLUSIVEADDRUSE makes the bind fail
// whenever any other socket holds the port.
void claimSoleUse(boost::asio::ip::tcp::acceptor& probe, boost::system::error_code& ec) {
  using ExclusiveUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  probe.set_option(ExclusiveUse(true), ec);
}

}  // namespace zent::fah::detail
