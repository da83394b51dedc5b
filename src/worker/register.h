// Registering with the coordinator until it accepts the worker. A refusal or
// an unreachable coordinator never stops the worker: idle work goes on and
// the user is told, in both languages, why it waits and for how long.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace zent::worker {

using RegisterFunc = std::function<Error(const Context&)>;
using BackoffFunc = std::function<Duration(int)>;
using SleepFunc = std::function<bool(const Context&, Duration)>;

// Hears each failed attempt and the wait before the next.
using WaitingFunc = std::function<void(const Error&, Duration)>;

// True once `reg` succeeded; false when the context ended first.
bool registerUntilAccepted(const Context& ctx, const RegisterFunc& reg, const BackoffFunc& backoff,
                           const SleepFunc& sleep, const WaitingFunc& waiting = {});
// 1m, 2m, 4m, 8m, 16m, then 30m for every later failure.
Duration registerBackoff(int n);
// Why the coordinator did not accept the worker: (Chinese, English).
std::pair<std::string, std::string> registerRefusal(const Error& err);
// "45 秒" below a minute, else whole minutes: "30 分鐘".
std::string waitZH(Duration d);

}  // namespace zent::worker
