// One ordered way out, whatever asks for it: a stop signal, a console
// control event, the tray's Quit, the end of the session. The first request
// runs the exit sequence exactly once:
//   "shutdown (<reason>) / 正在關閉（<reason>）", take the tray icon away,
//   cancel the worker's run,
//   stop the miner within the limit (10 s), end every child process (the
//   kill-on-close job), "shutdown complete / 已關閉", wait for the worker's
//   own tasks, close the log, exit 0 (or the code SetExitCode gave).
// Requests that come while it runs wait for it; later ones do nothing. The
// end of the Windows session and the closing of the console (EndSession)
// hurry it instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"

namespace zent::shutdown {

// The time StopMiner gets unless Limit says otherwise.
inline constexpr Duration Budget = std::chrono::seconds(10);
// How long EndSession waits for the log to be closed. Windows may end the
// process as soon as the session's last message is answered, and shows a
// program that keeps it waiting (about 5 s) as one that prevents sign-out.
inline constexpr Duration SessionEndWait = std::chrono::seconds(2);

// Each optional.
struct Hooks {
  // Stops the miner in an orderly way; the context carries the time limit.
  std::function<void(const Context&)> StopMiner;
  // Ends all child processes; when absent the kill-on-close job is
  // terminated.
  std::function<void()> KillJobs;
  // Waits for the worker's own tasks until the context ends (at its
  // limit, or at once when the session ends), and logs how that went; runs after "shutdown complete" and
  // before FlushLog, so its lines still reach the log file.
  std::function<void(const Context&)> Drain;
  // Closes the log file; runs last before the exit.
  std::function<void()> FlushLog;
  // Takes the notification-area icon away, first of all: the process ends
  // without the tray thread's own clean-up, the system may cut the sequence
  // short, and the shell keeps an icon whose window is gone until the mouse
  // passes over it.
  std::function<void()> RemoveIcon;
};

// Ends the process with the code; the exit sequence calls it last.
using ExitFunc = std::function<void(int)>;

class Shutdown {
 public:
  // Stores the run's cancel function and the hooks, replacing earlier ones.
  void Bind(CancelFunc cancel, Hooks h);
  // Runs the exit sequence once, on this thread; `exit` absent ends the
  // process. Returns only when `exit` returns, or at once when the sequence
  // already ran; while another thread runs it, waits for that to finish.
  void RequestExit(std::string_view reason, ExitFunc exit);
  // RequestExit ending the process.
  void Request(std::string_view reason);
  // The session ends (sign-out, shutdown) or the console closes: the system
  // ends the process within seconds. Runs the sequence on a thread of
  // its own unless one runs already, cuts the miner's stop and the wait for
  // the worker's tasks short (the job still ends every child), and returns
  // once the log is closed, or after SessionEndWait at the latest. `exit` as
  // for RequestExit.
  void EndSession(std::string_view reason, ExitFunc exit = nullptr);

  // The time allowed for StopMiner; 0 or less means Budget.
  void SetLimit(Duration limit);
  Duration limit() const;
  // The code the sequence ends the process with, 0 unless set: for the
  // worker a stop is a normal end, while a tool whose work a stop cuts short
  // sets its failure code, so that 0 keeps meaning the work was done.
  void SetExitCode(int code);

 private:
  void exitSequence(std::string_view reason, const ExitFunc& exit);
  // The sequence's own context for StopMiner and Drain, which EndSession
  // cancels; cancelled at once when the session already ended.
  Context hurriable(const Context& limit);

  mutable std::mutex mu_;  // guards every field below but once_; never held while a hook runs
  std::once_flag once_;
  CancelFunc cancel_;
  Hooks hooks_;
  Duration limit_{0};
  int exitCode_ = 0;
  bool sessionEnded_ = false;
  CancelFunc hurry_;
  // Ends once the log is closed.
  std::pair<Context, CancelFunc> logClosed_ = WithCancel(Background());
};

// The process-wide coordinator; the worker uses it alone.
Shutdown& Default();
void Bind(CancelFunc cancel, Hooks h);
void Request(std::string_view reason);
void RequestExit(std::string_view reason, ExitFunc exit);
void EndSession(std::string_view reason);

// The console control events and the reasons their requests carry.
inline constexpr uint32_t CtrlC = 0;
inline constexpr uint32_t CtrlBreak = 1;
inline constexpr uint32_t CtrlClose = 2;
inline constexpr uint32_t CtrlLogoff = 5;
inline constexpr uint32_t CtrlShutdown = 6;
// "CTRL_C_EVENT" and the like; none for an event the worker leaves to the
// next handler.
std::optional<std::string> ConsoleReason(uint32_t event);

// Whether a console event is a stop request for the worker. Closing the
// console, signing out and shutting down always are. Ctrl+C and Ctrl+Break
// reach every program attached to the console, so they are the worker's
// only while it owns the console: nothing is attached to it besides the
// worker (`self`) and what started it (`starters`: its parent, the shell or
// the console companion zent-gpu-worker.com, and that one's parent, the
// shell that runs the companion), that is the console is the worker's own
// or no other command runs in front of it. `attached` lists the processes
// attached to the console.
bool ConsoleEventIsOurs(uint32_t event, std::span<const uint32_t> attached, uint32_t self,
                        std::span<const uint32_t> starters);

// Whether the system ends the process soon after a console event whatever
// the handler does: the console closing (about 5 s), the sign-out and the
// shutdown. The exit sequence is hurried for these, as for the session's end.
bool ConsoleEventEndsSoon(uint32_t event);

// The console control handler's body, called by the system on a thread of
// its own: for an event of the table, Request(reason) on Default (ending the
// process), or EndSession(reason) for one that ConsoleEventEndsSoon, then a
// sleep of 11 s, reached only when another request runs the sequence (or
// the hurried one is still closing), so the system does not end the process
// under it; returns true (handled). Any other event returns false at once,
// for the next handler.
bool onConsole(uint32_t ctrl);

// Windows: registers onConsole as the console control handler: each event of the table
// requests the exit on Default with its reason (ending the process), then
// sleeps 11 s so the system does not end the process before the sequence
// has; any other event goes on to the next handler. A Ctrl+C or Ctrl+Break
// that ConsoleEventIsOurs says is meant for another command is handled by
// doing nothing. `stop` is not used.
//
// Linux: SIGINT, SIGTERM and SIGHUP are taken on a thread of their own; each
// calls `stop` (the cancel function of the entry point's stop-signal
// context), so the run ends and requests the exit with "signal" itself. When
// `stop` is empty the signal requests the exit on Default directly, with
// "SIGINT", "SIGTERM" or "SIGHUP" as the reason.
//
// A failure to register is logged as "console handler: <reason>"; the
// worker runs on without. Call once, early; a later call replaces `stop`.
void InstallHandlers(CancelFunc stop = {});

}  // namespace zent::shutdown
