#include "publicgood/switcher.h"

#include <utility>

#include "publicgood/settings.h"

namespace zent::publicgood {

namespace {
constexpr Duration kDefaultEvery = std::chrono::hours(1);
}

Switcher::Switcher(std::string_view mode, Duration every, ProviderList providers, NowFunc now,
                   SlotFunc inPlatformSlot)
    : mode_(ParseMode(mode)),
      every_(every > Duration::zero() ? every : kDefaultEvery),
      now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
      inPlatformSlot_(std::move(inPlatformSlot)) {
  for (auto& p : providers) {
    if (!p) continue;
    ids_.push_back(p->ID());
    providers_.push_back(std::move(p));
  }
  last_ = now_();
}

std::shared_ptr<Switcher> NewSwitcher(std::string_view mode, Duration every, Switcher::ProviderList providers,
                                      NowFunc now, SlotFunc inPlatformSlot) {
  return std::make_shared<Switcher>(mode, every, std::move(providers), std::move(now), std::move(inPlatformSlot));
}

Switcher::ProviderList Switcher::snapshot() const {
  std::lock_guard lock(mu_);
  return providers_;
}

Switcher::Selection Switcher::selection() {
  std::lock_guard lock(mu_);
  Selection sel;
  if (providers_.empty()) return sel;
  if (active_ >= providers_.size()) active_ = 0;
  sel.active = providers_[active_];
  for (size_t i = 0; i < providers_.size(); ++i) {
    if (i != active_) sel.others.push_back(providers_[i]);
  }
  return sel;
}

std::shared_ptr<Provider> Switcher::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < providers_.size(); ++i) {
    if (ids_[i] == id) return providers_[i];
  }
  return nullptr;
}

size_t Switcher::nextHealthyLocked(size_t from, const std::vector<bool>& failed) const {
  size_t n = providers_.size();
  for (size_t step = 1; step < n; ++step) {
    size_t i = (from + step) % n;
    if (!failed[i]) return i;
  }
  return from;
}

bool Switcher::failedProvider(const Provider& p) {
  auto* f = dynamic_cast<const Failable*>(&p);
  return f != nullptr && f->Failed();
}

Error Switcher::ensureRunning(const Context& ctx, Provider& p, std::string_view slot) {
  if (auto* r = dynamic_cast<SlotRunner*>(&p)) return r->EnsureRunning(slot);
  return p.Resume(ctx);
}

std::string Switcher::ActiveID() const {
  std::lock_guard lock(mu_);
  if (active_ >= ids_.size()) return "";
  return ids_[active_];
}

Error Switcher::Pause(const Context& ctx) {
  std::lock_guard turn(turn_);
  ProviderList list;
  {
    // Once paused, the active provider must be resumed again by the next
    // tick: without this a manual pause would keep it off until the next
    // hand-over or rotation.
    std::lock_guard lock(mu_);
    held_ = false;
    list = providers_;
  }
  Error first;
  for (auto& p : list) {
    Error err = p->Pause(ctx);
    if (err && !first) first = err;
  }
  return first;
}

Error Switcher::resumeForOwnerSlot(const Context& ctx) {
  std::shared_ptr<Provider> miner;
  for (auto& p : snapshot()) {
    if (p->ID() == kMiningID) {
      if (!miner) miner = p;
      continue;
    }
    (void)p->Pause(ctx);
  }
  if (!miner || failedProvider(*miner)) return {};
  return miner->Resume(ctx);
}

Error Switcher::Resume(const Context& ctx) {
  std::lock_guard turn(turn_);
  return resumeInTurn(ctx);
}

Error Switcher::resumeInTurn(const Context& ctx) {
  // The slots are applied only while the GPU is idle, so the resume after
  // paid work that outlasted a platform slot comes before the owner slot has
  // been applied: the time-share's own answer keeps Folding@home from
  // folding into the owner's time, and the miner from staying paused in it.
  bool owner;
  if (inPlatformSlot_) {
    owner = !inPlatformSlot_();
  } else {
    std::lock_guard lock(mu_);
    owner = ownerSlotLocked();
  }
  Error err;
  if (owner) {
    // An owner slot has Folding@home and the like paused and only the miner
    // at work; bringing the active provider back here would break that.
    err = resumeForOwnerSlot(ctx);
  } else {
    Selection sel = selection();
    if (!sel.active) return {};
    for (auto& p : sel.others) (void)p->Pause(ctx);
    err = sel.active->Resume(ctx);
  }
  if (err) return err;
  std::lock_guard lock(mu_);
  held_ = true;
  return {};
}

Error Switcher::Tick(const Context& ctx) {
  std::lock_guard turn(turn_);
  return tickInTurn(ctx);
}

Error Switcher::tickInTurn(const Context& ctx) {
  ProviderList list = snapshot();
  if (list.empty()) return {};
  std::vector<bool> failed;
  failed.reserve(list.size());
  for (auto& p : list) failed.push_back(failedProvider(*p));
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    if (active_ >= providers_.size()) active_ = 0;
    bool replaced = false;
    if (failed[active_]) {
      size_t next = nextHealthyLocked(active_, failed);
      if (next == active_) return {};
      active_ = next;
      last_ = now;
      held_ = false;
      replaced = true;
    }
    if (!replaced && mode_ == "rotation" && providers_.size() >= 2 && now - last_ >= every_) {
      active_ = (active_ + 1) % providers_.size();
      last_ = now;
      held_ = false;
    }
    if (held_) return {};
  }
  return resumeInTurn(ctx);
}

Error Switcher::ApplySlot(const Context& ctx, bool platform) {
  std::lock_guard turn(turn_);
  bool changed;
  {
    std::lock_guard lock(mu_);
    bool wasOwner = ownerSlotLocked();
    changed = !slotSeen_ || platform != platform_;
    slotSeen_ = true;
    platform_ = platform;
    // Entering an owner slot pauses providers; leaving one must bring the
    // active provider back, so the next tick resumes it in either case.
    if (changed && (!platform || wasOwner)) held_ = false;
  }
  if (!platform && changed) {
    for (auto& p : snapshot()) {
      if (p->ID() != kMiningID) (void)p->Pause(ctx);
    }
  }
  auto miner = find(kMiningID);
  if (miner && !failedProvider(*miner)) return ensureRunning(ctx, *miner, platform ? "platform" : "owner");
  if (platform) return tickInTurn(ctx);
  return {};
}

}  // namespace zent::publicgood
