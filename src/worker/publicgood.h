// Opening the idle providers at start: the ZENT miner and the Folding@home
// client in the configured order, wrapped in the public-good switcher and the
// preemption session that pauses them for paid work, owner slots and the
// tray's pause.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "fah/provider.h"
#include "fah/session.h"
#include "mining/mining.h"
#include "ownerwatch/ownerwatch.h"
#include "worker/services.h"

namespace zent::worker {

// Why a provider stayed closed, in English and Chinese, for the line that
// says idle work is off.
struct OffReason {
  std::string en, zh;
  // The deployment pins no download of it for this system.
  bool unpinned = false;
};

struct PublicGood {
  fah::Session fold;  // always exists; without providers it has no controller
  std::shared_ptr<mining::Provider> miner;
  std::shared_ptr<fah::Provider> folder;
  // Why each configured provider that did not open stayed closed.
  std::vector<OffReason> off{};
};

// Only the first provider that opens is started at once; the others wait for
// the switcher. `user` is the worker's address: the miner's wallet and the
// Folding@home user. `inPlatformSlot` is the time-share's current slot, which
// the switcher's resume obeys.
PublicGood startPublicGood(const Context& ctx, const config::Config& cfg, const std::string& user,
                           publicgood::SlotFunc inPlatformSlot = {});

// Each gives the provider, or none with `off` (when given) filled in.
std::shared_ptr<mining::Provider> openMining(const Context& ctx, const config::Config& cfg, const std::string& user,
                                             bool startNow, OffReason* off = nullptr);
std::shared_ptr<fah::Provider> openFAH(const Context& ctx, const config::Config& cfg, const std::string& user,
                                       bool startNow, OffReason* off = nullptr);

// Puts the providers into the cells that the samples, the tray and the
// shutdown read.
void storeProviders(Cells& cells, const PublicGood& pg);

// While the owner's own programs use the GPU, or the card is at
// public_good.max_temp_c, idle work steps aside and heartbeats say "owner":
// a task of `tasks` watches the card until `ctx` ends. Nothing is watched
// when public_good.yield_to_apps is off and there is no cap, or no idle
// provider opened. `opts` carries the tests' runner, clock and card; its
// thresholds, cap, callback and readings are the configuration's, the
// session's and the cells'.
void watchOwnerUse(const Context& ctx, const config::Config& cfg, const std::shared_ptr<Cells>& cells, Tasks& tasks,
                   ownerwatch::Options opts = {});

}  // namespace zent::worker
