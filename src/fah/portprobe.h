// How the free-port search claims a port it probes. The client's local API
// port must be one no other program holds: an owner's own Folding@home
// client listening on 7396 would otherwise be paused and resumed by the
// worker as if it were the worker's own.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace zent::fah::detail {

// Sets on `probe` (open, not yet bound) whatever the host needs so that its
// bind fails on a port any other socket is bound to.
void claimSoleUse(boost::asio::ip::tcp::acceptor& probe, boost::system::error_code& ec);

}  // namespace zent::fah::detail
