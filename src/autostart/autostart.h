// Sign-in autostart: the system starts the worker with "-autostart" when the
// user signs in. On Windows that is the value "ZENT GPU Worker" in the
// user's Run key; on Linux the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/zent-gpu-worker.desktop, whose absence means
// off. The logic runs against any Store; only the store differs per host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zent::autostart {

// Named command lines that the system runs at sign-in.
class Store {
 public:
  virtual ~Store() = default;
  // The command stored under `name`; nullopt when there is none.
  virtual Result<std::optional<std::string>> Get(std::string_view name) = 0;
  virtual Error Set(std::string_view name, std::string_view command) = 0;
  // Deleting what is not there is no error.
  virtual Error Delete(std::string_view name) = 0;
  // Whether the system's own startup switch holds the entry `name` back
  // although it is stored (Windows: the owner turned it off in Task
  // Manager's Startup tab or in Settings, Apps, Startup). A store without
  // such a switch never does.
  virtual Result<bool> SwitchedOff(std::string_view) { return false; }
  // Lifts that mark from the entry `name` alone; no mark is no error.
  virtual Error ClearSwitchedOff(std::string_view) { return {}; }
};

// Who asks for a change: the `autostart` setting at start-up leaves the
// system's own switch as the owner set it there; the owner turning
// autostart on from the tray means it, and lifts that switch's mark.
enum class Asker { Settings, Owner };

// The name under which the worker's command is stored.
inline constexpr std::string_view kValueName = "ZENT GPU Worker";

// The command line stored for the program at `exe`: the path (in double
// quotes when it holds a blank, a tab or a quote) and " -autostart"; empty
// for an empty path.
std::string Command(std::string_view exe);

// The logic against any store; a null store is an error.
Error EnableStore(Store* store, std::string_view exe);
// True when the stored command is this program's (see sameCommand) and the
// system's own switch does not hold it back.
Result<bool> EnabledStore(Store* store, std::string_view exe);
Error DisableStore(Store* store);

// This host's store: the Run key of HKEY_CURRENT_USER, or the XDG autostart
// directory.
Store& SystemStore();
// The running program's own path.
Result<std::string> Executable();

// The same for this program on this host.
Error Enable();
Result<bool> Enabled();
Error Disable();
Error EnableExe(std::string_view exe);
Result<bool> EnabledExe(std::string_view exe);
Error DisableExe();

// True when a service manager started this process (systemd sets
// INVOCATION_ID for every unit it runs). Starting at sign-in is then the
// service's business: the worker's own entry would only start a second copy
// beside it, and would outlive the package that removed the program.
bool StartedByServiceManager();

// Applies the wish `on` to the system store, logs the outcome in both
// languages and returns whether autostart is on afterwards: true only when
// this program's command is stored and could be read back. A failed change
// gives false whatever the store holds. Under a service manager the wish
// gives way: the worker's own entry is removed and the result is false.
bool Sync(bool on);
// Sync for the owner's switch in the tray: turning on also lifts the
// system's "disabled" mark from the worker's own entry.
bool Switch(bool on);

namespace detail {

bool sameCommand(std::string_view got, std::string_view want);

// Sync against a given store and program path source.
bool sync(Store* store, const std::function<Result<std::string>()>& executable, bool on,
          Asker asker = Asker::Settings);
// Whether a StartupApproved value (the bytes Windows keeps per startup
// entry under Explorer\StartupApproved\Run) marks the entry disabled.
bool switchedOffMark(std::string_view value);
// Removes the worker's own entry because a service manager started it, and
// logs why; always false.
bool leaveToServiceManager(Store* store);

// A command line in the form Command writes (a program, quoted when it holds
// blanks, tabs or quotes, then arguments separated by blanks) as a list, and
// back.
std::vector<std::string> splitCommand(std::string_view command);
std::string joinCommand(const std::vector<std::string>& argv);

// The Exec value of a desktop entry for `argv`, with the entry's argument
// quoting, "%%" for "%" and the escapes of a string value; and back
// (nullopt when the quoting does not read).
std::string execValue(const std::vector<std::string>& argv);
std::optional<std::vector<std::string>> parseExec(std::string_view value);

}  // namespace detail

}  // namespace zent::autostart
