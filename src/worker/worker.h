// The worker's spine: the start-up order, the shared state and the stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "boot/boot.h"
#include "config/config.h"
#include "executor/executor.h"
#include "gpu/gpu.h"

namespace zent::worker {

// The worker's whole life; returns once it has stopped. With `card`, the
// worker serves that card alone (opt.CardFolder names its folder).
Error run(const Context& ctx, const boot::Options& opt, const std::optional<gpu::Card>& card = std::nullopt);

// The entry: everything main() does, returning the process exit code.
int Main(const std::vector<std::string>& args);

// `-status` exits with this when no worker runs, as `systemctl status`
// does for a stopped unit.
inline constexpr int kExitNotRunning = 3;
// `-status` and `-status -json`; returns the exit code.
int statusCommand(bool json, std::string_view cardFolder = {});
// Removes the status record a worker that has gone left behind; called
// once this start holds the lock.
void forgetStatus(std::string_view cardFolder = {});

// Where the single-instance lock and status.json live: the per-user
// identity directory (the card's own with `cardFolder`), else, with neither
// a home nor $XDG_CONFIG_HOME, the folder "zent-gpu-worker" in
// $XDG_RUNTIME_DIR; never a shared one. An error says what to set.
Result<std::string> lockDir(std::string_view cardFolder = {});
// -list-gpus: the machine's cards on standard output, one a line; exit code
// 0, or 1 with the reason when there is none.
int listCards();
// The card the owner chose (-gpu, ZENT_GPU or gpu.card), found among the
// machine's cards; none when no card was chosen. `opt` gets the card's
// folder and, when config.yaml named the card, that file as its
// configuration. Writes nothing.
Result<std::optional<gpu::Card>> chooseCard(boot::Options& opt);
// The card a plain worker offers: the best of those nvidia-smi lists by
// index or UUID, as its detection would find; none without such a card.
std::optional<gpu::Card> offeredCard();
// The name of a card's machine-wide lock: its UUID in lower case, else
// "index-<n>".
std::string cardLockKey(const gpu::Card& card);
// The log file path, or empty when ZENT_LOG_FILE switches the file off.
std::string workerLogPath(const boot::Result& prep);
// Logs where the key and the configuration came from.
void logPaths(const boot::Result& prep);
// "autostart" with -autostart, else "console" with a terminal or console
// window, else "manual".
std::string launchMode(bool fromAutostart);
// The executor of the configuration, with its `jobs` settings.
executor::Executor newExecutor(const config::Config& cfg);
// The job types this worker offers.
std::vector<std::string> capabilities(const config::Config& cfg);
bool fileExists(const std::string& path);

int64_t currentPID();
// True when the process has a terminal or console window.
bool hasConsole();
// The program's arguments after its name, in UTF-8. On Windows they are read
// from the UTF-16 command line, since argv holds them in the ANSI code page.
// A Windows program started from a console (cmd, PowerShell) attaches to it
// here, before anything is written, so its output and Ctrl+C reach it.
std::vector<std::string> programArgs(int argc, char** argv);
// Windows: asks the system to start the worker again with `args` when
// Restart Manager closed it for a setup (not after a crash, a hang or a
// reboot: the sign-in entry covers those starts). A refusal is logged.
// Linux: nothing; a service manager's unit restarts the worker there.
void registerRestart(const std::vector<std::string>& args);
// What the setup asks of the worker's program before it replaces it
// (Windows: exactly "-stop-workers", which stops every worker of this user,
// the plain one and each card's, through their published records; exit 0
// when none runs any more, 1 otherwise). nullopt for any other start, and
// always on Linux, which has no such setup.
std::optional<int> setupCommand(const std::vector<std::string>& args);
// The start-up line about running in the background: (English, Chinese).
// It names the taskbar icon only where the worker shows one.
std::pair<std::string_view, std::string_view> runningNotice();

}  // namespace zent::worker
