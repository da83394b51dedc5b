#include "worker/register.h"

#include "base/log.h"
#include "base/text.h"
#include "client/client.h"

namespace zent::worker {

using namespace std::chrono_literals;

bool registerUntilAccepted(const Context& ctx, const RegisterFunc& reg, const BackoffFunc& backoff,
                           const SleepFunc& sleep, const WaitingFunc& waiting) {
  for (int n = 0; !ctx.Done(); ++n) {
    Error err = reg(ctx);
    if (!err) return true;
    if (ctx.Done()) return false;
    Duration wait = backoff(n);
    if (waiting) waiting(err, wait);
    auto [zh, en] = registerRefusal(err);
    log::Printf("{}，{}後自動重試。閒置挖礦和 Folding@home 照常運行，程式不會退出。", zh, waitZH(wait));
    log::Printf("{}; retrying in {}. Idle mining and Folding@home keep running; the worker does not exit.", en,
                FormatDuration(wait));
    if (!sleep(ctx, wait)) return false;
  }
  return false;
}

Duration registerBackoff(int n) {
  constexpr Duration cap = 30min;
  Duration wait = 60s;
  for (; n > 0 && wait < cap; --n) wait *= 2;
  return std::min(wait, cap);
}

std::pair<std::string, std::string> registerRefusal(const Error& err) {
  const client::RegisterError* re = err.As<client::RegisterError>();
  if (re == nullptr) return {"暫時連不上協調伺服器", fmt::format("Coordinator unreachable ({})", err)};
  std::string status = re->Error();
  if (re->Status == 403 && ToLowerASCII(re->Body).find("per ip") != std::string::npos) {
    return {"協調伺服器暫不接受新註冊：同一網路（IP）上的工作機已達上限",
            fmt::format("Coordinator registration refused: too many workers on this network (IP) ({})", status)};
  }
  if (re->Rejected()) {
    return {fmt::format("協調伺服器拒絕註冊（狀態 {}）", re->Status),
            fmt::format("Coordinator registration refused ({})", status)};
  }
  return {fmt::format("協調伺服器暫時無法註冊（狀態 {}）", re->Status),
          fmt::format("Coordinator registration failed ({})", status)};
}

std::string waitZH(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return fmt::format("{} 秒", secs);
  return fmt::format("{} 分鐘", secs / 60);
}

}  // namespace zent::worker
