#include "timeshare/timeshare.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "procjob/procjob.h"

namespace zent::timeshare {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TimeShare::OwnerCommand {
  process::Child child;
  // Kills the interpreter when the worker's context ends.
  Context::Registration onDone;
};

namespace {

// The owner's command line through the system's command interpreter, with
// no window.
Result<process::Child> newOwnerCommand(const Context& ctx, const std::string& ownerCmd) {
  if (ctx.Done()) return Fail(ctx.Err());
  process::Options opts = process::CommandInterpreter(ownerCmd);
  opts.window = process::Window::Hidden;
  // In the job before it runs, so nothing it starts escapes the job.
  opts.before_run = [](const process::Child& child) {
    if (Error err = procjob::Assign(child)) log::Printf("owner command job object: {}", err);
  };
  return process::Start(opts);
}

// Ends the interpreter together with what it started (its process group;
// on Windows its descendants). Ending the interpreter alone would leave the
// owner's program running into the platform slot, and every later owner
// slot would start one more copy beside it.
void killOwnerProcess(const process::Child& child) {
  if (child) (void)child.Kill();
}

// Appends `line` in one write, creating the file with `mode` (narrowed by
// the system's defaults) when it is new. Failures are the caller's to ignore.
void appendLine(const std::string& path, const std::string& line, fs::perms mode) {
  std::error_code ec;
  const fs::path p = PathFromUTF8(path);
  bool existed = fs::exists(p, ec);
  std::FILE* f = OpenFile(path, "ab");
  if (f == nullptr) return;
  if (!existed) {
    auto st = fs::status(p, ec);
    if (!ec) fs::permissions(p, st.permissions() & mode, fs::perm_options::replace, ec);
  }
  // Buffered whole and flushed by fclose: one write for the record.
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view slotZH(std::string_view mode) { return mode == ModeOwner ? "機主" : "平台"; }

TimeShare::TimeShare(Duration slot, std::string logPath, std::string ownerCmd, TickFunc tick)
    : slot_(slot > Duration::zero() ? slot : Duration(10min)),
      logPath_(std::move(logPath)),
      ownerCmd_(std::move(ownerCmd)),
      tick_(std::move(tick)) {}

std::unique_ptr<TimeShare> New(Duration slot, std::string logPath, std::string ownerCmd) {
  return std::make_unique<TimeShare>(slot, std::move(logPath), std::move(ownerCmd));
}

TimeShare::~TimeShare() {
  if (stop_) stop_();
  if (loop_.joinable()) loop_.join();
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    stopOwnerLocked();
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w.thread.join();
}

void TimeShare::Start(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  stop_ = cancel;
  enter(ctx, ModePlatform);
  TickFunc tick = tick_ ? tick_ : Every(slot_);
  loop_ = std::thread([this, ctx, tick, changed = onChange_] {
    while (tick(ctx)) {
      enter(ctx, Mode() == ModePlatform ? ModeOwner : ModePlatform);
      if (changed) changed();
    }
    stopOwner();
  });
}

std::string TimeShare::Mode() const {
  std::lock_guard lock(mu_);
  return mode_.empty() ? std::string(ModePlatform) : mode_;
}

bool TimeShare::InPlatformSlot() const { return Mode() == ModePlatform; }

std::optional<Clock::time_point> TimeShare::SlotEnds() const {
  std::lock_guard lock(mu_);
  if (!slotStart_) return std::nullopt;
  return AddSat(*slotStart_, slot_);
}

bool TimeShare::WaitPlatformSlot(const Context& ctx) const {
  auto onDone = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    slotChanged_.notify_all();
  });
  std::unique_lock lock(mu_);
  slotChanged_.wait(lock, [&] { return ctx.Done() || mode_ != ModeOwner; });
  return !ctx.Done();
}

void TimeShare::LogJob(std::string_view event, int64_t jobID, double durationSec) {
  std::lock_guard lock(mu_);
  writeLogLocked(event, mode_, jobID, durationSec);
}

void TimeShare::enter(const Context& ctx, std::string_view mode) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  double dur = slotStart_ ? std::chrono::duration<double>(now - *slotStart_).count() : 0;
  if (mode_ == ModeOwner) stopOwnerLocked();
  mode_ = mode;
  slotChanged_.notify_all();
  slotStart_ = now;
  writeLogLocked("slot_start", mode_, 0, dur);
  log::Printf("timeshare slot {0} (previous {1:.0f}s) / 時段切換：{2}（上一段 {1:.0f} 秒）", mode_, dur, slotZH(mode_));
  if (mode_ == ModeOwner) startOwnerLocked(ctx);
}

void TimeShare::startOwnerLocked(const Context& ctx) {
  if (TrimSpace(ownerCmd_).empty() || cmd_) return;
  reapWaiters();
  auto child = newOwnerCommand(ctx, ownerCmd_);
  if (!child) {
    writeLogLocked("owner_start_error", ModeOwner, 0, 0);
    return;
  }
  auto cmd = std::make_shared<OwnerCommand>();
  cmd->child = *child;
  cmd->onDone = ctx.OnDone([c = *child] { killOwnerProcess(c); });
  cmd_ = cmd;
  auto done = std::make_shared<std::atomic<bool>>(false);
  waiters_.push_back({std::thread([this, cmd, done]() mutable {
                        waitOwner(std::move(cmd));
                        done->store(true);
                      }),
                      done});
}

void TimeShare::waitOwner(std::shared_ptr<OwnerCommand> cmd) {
  (void)cmd->child.Wait();
  std::lock_guard lock(mu_);
  if (cmd_ == cmd) cmd_.reset();
  cmd.reset();
}

// Joins the exit waiters that have finished; they hold no lock by then.
void TimeShare::reapWaiters() {
  std::erase_if(waiters_, [](Waiter& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
}

void TimeShare::stopOwner() {
  std::lock_guard lock(mu_);
  stopOwnerLocked();
}

void TimeShare::stopOwnerLocked() {
  if (!cmd_) return;
  killOwnerProcess(cmd_->child);
  cmd_.reset();
}

void TimeShare::writeLogLocked(std::string_view event, std::string_view mode, int64_t jobID, double durationSec) {
  if (logPath_.empty()) return;
  fs::path dir = PathFromUTF8(logPath_).parent_path();
  if (dir.empty()) dir = ".";
  if (MkdirAll(dir, fs::perms(0750)) && dir != ".") return;
  if (!std::isfinite(durationSec)) return;  // no JSON number for it
  Json record = {{"duration_sec", durationSec},
                 {"event", std::string(event)},
                 {"job_id", jobID},
                 {"mode", std::string(mode)},
                 {"ts", unixNow()}};
  appendLine(logPath_, MarshalJSON(record) + "\n", fs::perms(0640));
}

}  // namespace zent::timeshare
