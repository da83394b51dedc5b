#include "worker/board.h"

#include "base/log.h"
#include "client/client.h"

namespace zent::worker {

CardHeat cardHeat(const ownerwatch::Readings& readings) {
  CardHeat heat{.tooHot = readings.TooHot()};
  if (auto t = readings.TemperatureC()) heat.celsius = static_cast<double>(*t);
  return heat;
}

Board::Board(Fixed fixed, std::function<int64_t()> now) : fixed_(std::move(fixed)), now_(now ? now : status::UnixNow) {
  snap_.coordinator = fixed_.coordinator;
  snap_.address = fixed_.address;
  snap_.gpuModel = fixed_.gpuModel;
  snap_.vramMB = fixed_.vramMB;
  snap_.version = fixed_.version;
  snap_.pid = fixed_.pid;
  snap_.jobsCage = fixed_.jobsCage;
  snap_.jobsCageNote = fixed_.jobsCageNote;
  snap_.startedAt = now_();
  snap_.updatedAt = snap_.startedAt;
}

void Board::RegisterWaiting(const Error& err, Duration wait) {
  std::lock_guard lock(mu_);
  registerError_ = err.Message();
  nextRegisterAt_ = now_() + std::chrono::duration_cast<std::chrono::seconds>(wait).count();
}

void Board::Registered() {
  std::lock_guard lock(mu_);
  registered_ = true;
}

void Board::HeartbeatDone(const Error& err) {
  std::lock_guard lock(mu_);
  ++heartbeatsSent_;
  if (err) ++heartbeatsFailed_;
  snap_.lastHeartbeatAt = now_();
  snap_.lastHeartbeatError = err ? err.Message() : "";
}

void Board::JobStarted(int64_t id, std::string kind) {
  std::lock_guard lock(mu_);
  jobID_ = id;
  jobKind_ = client::TaskTypeLabel(kind);
  jobSince_ = now_();
}

void Board::JobEnded(const std::string& kind, bool ok, double seconds) {
  std::lock_guard lock(mu_);
  auto& f = jobs_[std::string(client::TaskTypeLabel(kind))];
  (ok ? f.done : f.failed) += 1;
  f.seconds += seconds;
  (ok ? snap_.jobsDone : snap_.jobsFailed) += 1;
  jobID_ = 0;
  jobKind_.clear();
}

void Board::SetClosed(std::vector<status::ClosedProvider> closed) {
  std::lock_guard lock(mu_);
  closed_ = std::move(closed);
}

int64_t Board::unixOf(Clock::time_point t) const {
  return now_() + std::chrono::duration_cast<std::chrono::seconds>(t - Clock::now()).count();
}

status::Situation Board::situationLocked(const Observation& o) const {
  status::Situation s;
  s.state = o.state;
  s.now = now_();
  s.registered = registered_ || o.registered;
  s.nextRegisterAt = nextRegisterAt_;
  s.registerError = registerError_;
  s.executing = o.executing;
  s.jobID = jobID_;
  s.jobKind = jobKind_;
  s.jobSince = jobID_ != 0 ? jobSince_ : benchSince_;
  s.platformSlot = o.platformSlot;
  s.slotEndsAt = o.slotEnds ? unixOf(*o.slotEnds) : 0;
  s.ownerUse = o.ownerUse;
  s.ownerProgram = o.ownerProgram;
  s.pausedUntil = o.pausedUntil ? unixOf(*o.pausedUntil) : 0;
  s.tooHot = o.tooHot;
  s.temperatureC = o.temperatureC;
  s.providers = o.providers;
  s.closed = closed_;
  return s;
}

void Board::Observe(const Observation& o, SaveWhen when) {
  std::unique_lock lock(mu_);
  // Paid work with no job is the benchmark; its start is when it was seen.
  if (o.executing && jobID_ == 0 && benchSince_ == 0) benchSince_ = now_();
  if (!o.executing) benchSince_ = 0;
  status::Reason reason = status::Explain(situationLocked(o));
  bool changed = o.state != snap_.state || reason.word != snap_.reason.word || reason.en != snap_.reason.en;
  snap_.state = o.state;
  snap_.reason = std::move(reason);
  snap_.idleProvider = o.active;
  snap_.temperatureC = o.temperatureC;
  snap_.hashrateHps = 0;
  snap_.miningState = snap_.fahState = "off";
  for (const auto& p : o.providers) {
    if (p.id == "zent-mining") {
      snap_.miningState = p.state;
      snap_.hashrateHps = p.hashrateHps;
    } else if (p.id == "fah") {
      snap_.fahState = p.state;
    }
  }
  snap_.updatedAt = now_();
  if (!changed && when == SaveWhen::Changed) return;
  status::Snapshot copy = snap_;
  const uint64_t version = ++version_;
  lock.unlock();
  save(copy, version);
}

void Board::save(const status::Snapshot& snap, uint64_t version) {
  if (fixed_.dir.empty()) return;
  // The disk write happens outside the board's lock, so the tray and a
  // scrape never wait for it. One write at a time, and a record older than
  // the one already written is dropped: the heartbeat and the status watch
  // may reach here in either order.
  std::lock_guard lock(saveMu_);
  if (version <= savedVersion_) return;
  savedVersion_ = version;
  Error err = status::Save(fixed_.dir, snap);
  std::string text = err ? err.Message() : "";
  // Said once per new failure, not at every state change.
  if (err && text != lastSaveError_) log::Printf("status: {}", err);
  lastSaveError_ = std::move(text);
}

status::Snapshot Board::Snapshot() const {
  std::lock_guard lock(mu_);
  return snap_;
}

metrics::Sample Board::MetricsSample() const {
  metrics::Sample sample{.usage = metrics::CurrentUsage()};
  std::lock_guard lock(mu_);
  sample.status = snap_;
  sample.heartbeatsSent = heartbeatsSent_;
  sample.heartbeatsFailed = heartbeatsFailed_;
  sample.jobs = jobs_;
  return sample;
}

std::string Board::Sentence() const {
  std::lock_guard lock(mu_);
  return snap_.reason.Sentence();
}

}  // namespace zent::worker
