// The worker's icon in the Windows notification area: coloured by the
// worker's state, the state in its tip, and a small bilingual menu (Chinese,
// " / ", English). It also turns sign-out and system shutdown into a stop
// request. It knows nothing of the worker: everything it shows or does goes
// through the callbacks of Config.
//
// Windows: a hidden window on a thread of its own, with its message loop and
// a 2-second refresh. Linux has no tray: Start keeps the callbacks and
// Activate has no menu to open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace zent::tray {

// The callbacks, each optional. They run on the tray thread, so they must
// not wait for the tray; the menu's commands (pause, resume, the autostart
// switch, retry) run on the tray's command thread instead, one at a time.
struct Config {
  // Every stop request, with its reason; on a thread of its own, since it
  // normally ends the process and may take the whole exit sequence.
  std::function<void(const std::string&)> OnShutdown;
  // Stop requests when OnShutdown is absent.
  std::function<void()> OnQuit;
  // The log file "Open log" opens.
  std::function<std::string()> LogPath;
  // "busy", "owner", "mining", "folding" or "idle".
  std::function<std::string()> State;
  // Why the worker is not earning more, one sentence in both languages,
  // shown in the tip and the status entry under the state.
  std::function<std::string()> Reason;
  std::function<void()> OnPauseHour;
  std::function<void()> OnResume;
  std::function<bool()> Autostart;
  std::function<void()> OnToggleAutostart;
  std::function<void()> OnRetry;
  // A line shown below the state in the icon's tip (a new version, say);
  // empty for none.
  std::function<std::string()> Notice;
  // The card of a worker for one card ("GPU 1"), named in the tip so that
  // each card's icon says which it is; empty for the machine's best card.
  std::string Card;
  // The session ends (sign-out, shutdown): Windows may end the process as
  // soon as the window answers, so this stops the worker off the tray's
  // thread and returns once the children are ended and the log is closed,
  // within about 2 s. Absent: OnShutdown (or OnQuit) in the background.
  std::function<void(const std::string&)> OnSessionEnd;
};

// Menu ids.
inline constexpr unsigned CmdStatus = 1;
inline constexpr unsigned CmdEarnings = 2;
inline constexpr unsigned CmdPauseHour = 3;
inline constexpr unsigned CmdResume = 4;
inline constexpr unsigned CmdAutostart = 5;
inline constexpr unsigned CmdRetry = 6;
inline constexpr unsigned CmdOpenLog = 7;
inline constexpr unsigned CmdQuit = 8;

// The notify icon's callback message (WM_USER + 1) and the private message
// that shows the menu (WM_USER + 2).
inline constexpr unsigned trayMsg = 1025;
inline constexpr unsigned wmActivate = 1026;
// WM_CLOSE, WM_QUERYENDSESSION, WM_ENDSESSION.
inline constexpr unsigned MsgClose = 16;
inline constexpr unsigned MsgQueryEndSession = 17;
inline constexpr unsigned MsgEndSession = 22;

inline constexpr std::string_view ClassName = "ZENTGPUWorkerTray";
inline constexpr std::string_view WindowTitle = "ZENT 工作機";

// The lParam flags of the session's messages.
inline constexpr uintptr_t EndSessionCloseApp = 0x1;       // ENDSESSION_CLOSEAPP: Restart Manager closes the program
inline constexpr uintptr_t EndSessionCritical = 0x40000000;  // ENDSESSION_CRITICAL
inline constexpr uintptr_t EndSessionLogoff = 0x80000000;    // ENDSESSION_LOGOFF

// What the window does with a closing message. The tray's thread never
// waits on the exit sequence: a top-level window that stops answering holds
// up sign-out and every program's broadcasts.
enum class CloseAction {
  None,        // not a closing message: the window's usual handling
  Ignore,      // a stop is under way already: the window goes on answering until the process ends
  Stop,        // the icon goes, then a stop on a thread of its own; the window stays until it returns
  Prepare,     // the session may end (or Restart Manager asks): agree and stop nothing yet
  GoOn,        // the sign-out or shutdown was cancelled: nothing was stopped, nothing to undo
  EndSession,  // the session ends: the icon goes, and the reply waits until the children are ended and
               // the log is closed (Config::OnSessionEnd)
};

// The verdict on a closing message.
struct CloseDecision {
  CloseAction Action = CloseAction::None;
  std::string Reason;  // the stop's reason, for Stop and EndSession
  intptr_t Reply = 0;  // the window procedure's result
};
// `stopping`: a stop is under way (the tray asked for one, or the exit
// sequence took the icon away).
CloseDecision ClassifyClose(unsigned msg, uintptr_t wparam, uintptr_t lparam, bool stopping);

// (Chinese, English) of a state; anything unknown reads as idle.
std::pair<std::string, std::string> StateText(std::string_view state);
// 0xRRGGBB of a state's icon.
uint32_t IconColor(std::string_view state);

std::string MenuLabel(std::string_view zh, std::string_view en);
// The icon's first line; `card` names a card's own worker ("GPU 1"). The
// reason's sentence and any notice follow on lines of their own (see
// currentTip); the menu shows the sentence as a grayed entry under the
// status entry.
std::string Tip(std::string_view state, std::string_view card = {});
std::string StatusLabel(std::string_view state);
std::string AutostartLabel(bool on);
std::string EarningsLabel();
std::string PauseHourLabel();
std::string ResumeLabel();
std::string RetryLabel();
std::string OpenLogLabel();
std::string QuitLabel();

// Keeps `cfg` and starts the tray thread. The end of `ctx` is a WM_CLOSE:
// unless a stop is under way it asks for one, and the window closes only
// when that stop returns (in the worker it ends the process instead). `earningsURL` is the page "Earnings" opens; empty, or
// anything but an https address, leaves that item without action. Returns at
// once.
void Start(const Context& ctx, Config cfg, std::string earningsURL);
// Asks the tray to show its menu; callable from any thread.
void Activate();
// Takes the icon out of the notification area for good and marks a stop
// under way: the window then ignores WM_CLOSE and goes on answering until
// the process ends. Callable from any thread; the exit sequence calls it
// first, so the icon goes even when the system cuts the sequence short
// (the console closed, the session ended).
void RemoveIcon();

// Internal, exposed for tests.
// State() when set and not empty, else "idle".
std::string currentState();
// Reason() when set, else empty.
std::string currentReason();
std::string currentTip();
// Hands the callback of menu command `id` (pause for an hour, resume, the
// autostart switch, retry) to the command thread and returns at once: a
// pause runs the miner's stop script, which takes as long as it takes, and
// the message loop must stay free to answer the system (the session's end
// above all). Commands run one at a time, in the order given. False for an
// id that is not one of those commands.
bool runCommand(unsigned id);
// OnShutdown(reason), else OnQuit(), on a thread of its own; then
// `returned`, which is reached only when the stop did not end the process.
// False, with nothing started, when neither callback is kept.
bool requestStop(const std::string& reason, std::function<void()> returned);
// The session's end: OnSessionEnd(reason) on this thread when kept (it
// returns within about 2 s), else requestStop.
void endSession(const std::string& reason);
// The line the log gets for the session's messages that stop nothing: the
// query (`Prepare`) and its cancellation (`GoOn`); empty for other actions.
std::string SessionLine(CloseAction action, uintptr_t lparam);
// Replaces the kept callbacks (Start does it before its thread starts).
void storeConfig(Config cfg, std::string earningsURL);
std::string earningsURL();
// The kept callbacks; empty before Start.
std::shared_ptr<const Config> keptConfig();

}  // namespace zent::tray
