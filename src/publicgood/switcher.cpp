#include "publicgood/switcher.h"

#include <utility>

#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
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
  backoff_.resize(providers_.size());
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

bool Switcher::MinerOn() const {
  auto miner = find(kMiningID);
  return miner && !failedProvider(*miner);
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
  // The resume after paid work or a pause is the first step the session
  // takes once the GPU is free again, and the only one until it succeeds: a
  // provider that gave up meanwhile is handed over here, or it would be
  // asked to resume for ever and the next provider never be.
  std::vector<bool> failed = failures();
  if (failed.empty()) return {};
  {
    std::lock_guard lock(mu_);
    // Nothing healthy to bring back: the pause stands, and the ticks take
    // over (a provider that is retried is resumed by them).
    if (handOverLocked(failed, now_()) == HandOver::NoneHealthy) return {};
  }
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

std::vector<bool> Switcher::failures() const {
  std::vector<bool> failed;
  for (auto& p : snapshot()) failed.push_back(failedProvider(*p));
  return failed;
}

Switcher::HandOver Switcher::handOverLocked(const std::vector<bool>& failed, Clock::time_point now) {
  if (active_ >= providers_.size()) active_ = 0;
  if (!failed[active_]) {
    allFailedLogged_ = false;
    return HandOver::Kept;
  }
  size_t next = nextHealthyLocked(active_, failed);
  if (next == active_) {
    if (!allFailedLogged_) {
      allFailedLogged_ = true;
      std::string ids = fmt::format("{}", fmt::join(ids_, ", "));
      log::Printf("idle work is off: every idle provider has failed ({}) / 閒置工作已停止：所有閒置方案都已失敗（{}）", ids,
                  ids);
    }
    return HandOver::NoneHealthy;
  }
  active_ = next;
  last_ = now;
  held_ = false;
  allFailedLogged_ = false;
  return HandOver::Moved;
}

void Switcher::retryDue(Clock::time_point now) {
  std::vector<bool> failed = failures();
  std::vector<size_t> due;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < failed.size(); ++i) {
      Backoff& b = backoff_[i];
      if (!failed[i]) {
        // Retried by the owner (or by us, below): the next failure of a
        // provider the owner retried starts the waits over.
        if (b.failed) b.retriedAt.reset();
        b.failed = false;
        continue;
      }
      if (!b.failed) {
        // A provider that ran at least as long as its last wait after our
        // retry had recovered: its next failure starts over from an hour.
        const bool recovered = !b.retriedAt || now - *b.retriedAt >= b.wait;
        b.wait = recovered || b.wait <= Duration::zero() ? kRetryFirst : std::min(b.wait * 2, kRetryMost);
        b.retryAt = AddSat(now, b.wait);
        b.failed = true;
        std::string wait = FormatDuration(b.wait);
        log::Printf("idle provider {0} has failed; it is tried again in {1} / 閒置方案 {0} 已失敗，{1} 後再試", ids_[i],
                    wait);
        continue;
      }
      if (now < b.retryAt) continue;
      b.failed = false;
      b.retriedAt = now;
      // The active provider is resumed again by the next steps.
      if (i == active_) held_ = false;
      due.push_back(i);
    }
  }
  for (size_t i : due) {
    log::Printf("trying idle provider {0} again / 再次嘗試閒置方案 {0}", ids_[i]);
    if (auto* f = dynamic_cast<Failable*>(providers_[i].get())) f->Retry();
  }
}

Error Switcher::tickInTurn(const Context& ctx) {
  retryDue(now_());
  std::vector<bool> failed = failures();
  if (failed.empty()) return {};
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    HandOver step = handOverLocked(failed, now);
    if (step == HandOver::NoneHealthy) return {};
    if (step == HandOver::Kept && mode_ == "rotation" && providers_.size() >= 2 && now - last_ >= every_) {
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
