// The worker's side of its own updates: the daily look at the release
// manifest, what `notify` and `auto` do with a new release, and the
// -check-update command.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "boot/boot.h"
#include "update/update.h"

namespace zent::worker {

// Where this worker finds releases and keeps its update state.
update::Source updateSource(const boot::Result& prep);

// What the daily check does with a release it may take.
struct UpdateActions {
  config::UpdateMode mode = config::UpdateMode::Notify;
  // A paid job runs.
  std::function<bool()> busy;
  // Shows a line in the tray.
  std::function<void(const std::string&)> notice;
  // Ends the worker so that a staged release can start.
  std::function<void()> exit;
};

// One check: logs and shows "Version %s is available / 有新版本 %s" with
// `notify`, takes the release with `auto`.
void checkForUpdate(const Context& ctx, const update::Source& src, const UpdateActions& act);

// The daily check until `ctx` ends, the first at a random minute of the
// first day (ZENT_UPDATE_OFFSET_SECONDS sets it for the end-to-end tests),
// never while a paid job runs.
void keepUpdated(const Context& ctx, const update::Source& src, const UpdateActions& act);

// -check-update: prints what the release manifest offers; the exit code.
int checkUpdateCommand(const boot::Options& opt);

// How long a new version has to register (ZENT_UPDATE_TRIAL_SECONDS sets
// it for the end-to-end tests).
Duration trialWindow();

}  // namespace zent::worker
