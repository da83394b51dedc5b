#include "metrics/listen.h"

#include <winsock2.h>

#include <fmt/format.h>

namespace zent::metrics::detail {

// On Windows SO_REUSEADDR lets a second socket bind a port another one
// listens on (a second worker would take half the scrapes, or all of them);
// SO_EXCLUSIVEADDRUSE makes that bind fail, and keeps other programs from
// taking the worker's port as well.
void claimPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  using ExclusiveUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveUse(true), ec);
}

// A port held with SO_EXCLUSIVEADDRUSE, or one the system keeps for itself
// (Hyper-V's excluded ranges), is refused as "access denied".
bool portTaken(const boost::system::error_code& ec) {
  return ec == boost::asio::error::address_in_use || ec == boost::asio::error::access_denied;
}

// Windows Defender Firewall asks about a program that first listens beyond
// loopback. Allowing it takes an administrator: a standard user can only
// cancel, which leaves a rule that blocks other computers (this one still
// reaches the port).
std::string beyondLoopbackNote(uint16_t port) {
  return fmt::format(
      "metrics listen beyond this computer: Windows Firewall asks once whether to let the worker take "
      "connections; allowing it needs an administrator, and a standard user's Cancel blocks other computers "
      "(this one still reaches the port). An administrator can allow TCP port {0} for zent-gpu-worker.exe "
      "instead / 指標服務對外開放：Windows 防火牆會詢問一次是否允許本程式接受連線；允許需要系統管理員，"
      "一般使用者按「取消」會封鎖其他電腦（本機仍可連線）。也可由系統管理員為 zent-gpu-worker.exe 開放 TCP 連接埠 {0}",
      port);
}

}  // namespace zent::metrics::detail
