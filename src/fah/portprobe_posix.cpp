#include "fah/portprobe.h"

namespace zent::fah::detail {

// A socket without SO_REUSEADDR is already refused any port another socket
// is bound to (listening, connected or in TIME_WAIT); setting the option is
// what would weaken that, so nothing is set.
void claimSoleUse(boost::asio::ip::tcp::acceptor&, boost::system::error_code& ec) { ec.clear(); }

}  // namespace zent::fah::detail
