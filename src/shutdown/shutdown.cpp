#include "shutdown/shutdown.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "base/log.h"
#include "procjob/procjob.h"

namespace zent::shutdown {

void Shutdown::Bind(CancelFunc cancel, Hooks h) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
  hooks_ = std::move(h);
}

void Shutdown::SetLimit(Duration limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

void Shutdown::SetExitCode(int code) {
  std::lock_guard lock(mu_);
  exitCode_ = code;
}

Duration Shutdown::limit() const {
  std::lock_guard lock(mu_);
  return limit_ > Duration::zero() ? limit_ : Budget;
}

void Shutdown::RequestExit(std::string_view reason, ExitFunc exit) {
  if (!exit) {
    exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  // call_once makes concurrent callers wait until the first has finished.
  std::call_once(once_, [&] { exitSequence(reason, exit); });
}

void Shutdown::Request(std::string_view reason) { RequestExit(reason, nullptr); }

void Shutdown::EndSession(std::string_view reason, ExitFunc exit) {
  CancelFunc hurry;
  {
    std::lock_guard lock(mu_);
    sessionEnded_ = true;
    hurry = hurry_;
  }
  if (hurry) hurry();
  // A sequence under way makes this request wait for it, so it waits on a
  // thread of its own, and the caller only as long as the session allows.
  std::thread([this, reason = std::string(reason), exit = std::move(exit)] { RequestExit(reason, exit); }).detach();
  logClosed_.first.WaitUntil(After(SessionEndWait));
}

Context Shutdown::hurriable(const Context& limit) {
  auto [ctx, hurry] = WithCancel(limit);
  bool ended;
  {
    std::lock_guard lock(mu_);
    hurry_ = hurry;
    ended = sessionEnded_;
  }
  if (ended) hurry();
  return ctx;
}

void Shutdown::exitSequence(std::string_view reason, const ExitFunc& exit) {
  log::Printf("shutdown ({}) / 正在關閉（{}）", reason, reason);
  auto [limitCtx, release] = WithTimeout(Background(), limit());
  Context stopCtx = hurriable(limitCtx);
  CancelFunc cancel;
  Hooks h;
  int code;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    h = hooks_;
    code = exitCode_;
  }
  // The icon first: the system may cut the sequence short (the console
  // closed, the session ended), and an icon left behind stays until the
  // mouse passes over it. Also before the run's end, which the tray takes as
  // a request to close.
  if (h.RemoveIcon) h.RemoveIcon();
  if (cancel) cancel();
  if (h.StopMiner) {
    // On its own thread so the limit holds; on expiry it is left running.
    // `finished` ends when StopMiner returns or when the limit passes,
    // whichever comes first; a StopMiner that returns only because its
    // context expired has overrun the limit too.
    auto [finished, markFinished] = WithCancel(stopCtx);
    auto inTime = std::make_shared<std::atomic<bool>>(false);
    std::thread([stop = h.StopMiner, ctx = stopCtx, inTime, markFinished = markFinished] {
      stop(ctx);
      inTime->store(!ctx.Done());
      markFinished();
    }).detach();
    finished.Wait();
    if (Is(finished.Err(), ErrDeadlineExceeded) || !inTime->load()) {
      log::Print("shutdown: stop timed out / 關閉逾時，強制結束子行程");
    }
  }
  if (h.KillJobs) {
    h.KillJobs();
  } else {
    procjob::Terminate();
  }
  log::Print("shutdown complete / 已關閉");
  if (h.Drain) h.Drain(stopCtx);
  if (h.FlushLog) h.FlushLog();
  logClosed_.second();
  exit(code);
  release();
}

Shutdown& Default() {
  static Shutdown* s = new Shutdown;  // used until the process ends
  return *s;
}

void Bind(CancelFunc cancel, Hooks h) { Default().Bind(std::move(cancel), std::move(h)); }
void Request(std::string_view reason) { Default().Request(reason); }
void RequestExit(std::string_view reason, ExitFunc exit) { Default().RequestExit(reason, std::move(exit)); }
void EndSession(std::string_view reason) { Default().EndSession(reason); }

std::optional<std::string> ConsoleReason(uint32_t event) {
  switch (event) {
    case CtrlC: return "CTRL_C_EVENT";
    case CtrlBreak: return "CTRL_BREAK_EVENT";
    case CtrlClose: return "CTRL_CLOSE_EVENT";
    case CtrlLogoff: return "CTRL_LOGOFF_EVENT";
    case CtrlShutdown: return "CTRL_SHUTDOWN_EVENT";
    default: return std::nullopt;
  }
}

bool ConsoleEventIsOurs(uint32_t event, std::span<const uint32_t> attached, uint32_t self,
                        std::span<const uint32_t> starters) {
  if (event != CtrlC && event != CtrlBreak) return true;
  return std::ranges::all_of(attached, [&](uint32_t pid) {
    return pid == self || (pid != 0 && std::ranges::find(starters, pid) != starters.end());
  });
}

bool ConsoleEventEndsSoon(uint32_t event) {
  return event == CtrlClose || event == CtrlLogoff || event == CtrlShutdown;
}

bool onConsole(uint32_t ctrl) {
  auto reason = ConsoleReason(ctrl);
  if (!reason) return false;
  if (ConsoleEventEndsSoon(ctrl)) {
    EndSession(*reason);
  } else {
    Request(*reason);
  }
  std::this_thread::sleep_for(std::chrono::seconds(11));
  return true;
}

}  // namespace zent::shutdown
