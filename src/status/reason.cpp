#include <algorithm>
#include <chrono>

#include "base/log_os.h"
#include "status/status.h"

#include <fmt/format.h>

namespace zent::status {

namespace {

bool doesWork(const ProviderView& p) { return p.state == "running" || p.state == "starting"; }

std::string hashrateText(int64_t hps) {
  constexpr std::string_view units[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s"};
  double v = static_cast<double>(hps);
  size_t unit = 0;
  while (v >= 1000 && unit + 1 < std::size(units)) {
    v /= 1000;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} {}", hps, units[0]) : fmt::format("{:.1f} {}", v, units[unit]);
}

Reason working(const Situation& s) {
  std::string since = ClockTime(s.jobSince, s.now);
  if (s.jobID == 0) {
    return {"working", fmt::format("Running the start-up benchmark since {}", since),
            fmt::format("自 {} 起執行啟動效能測試", since)};
  }
  return {"working", fmt::format("Working on paid job {} ({}) since {}", s.jobID, s.jobKind, since),
          fmt::format("自 {} 起執行付費任務 {}（{}）", since, s.jobID, s.jobKind)};
}

Reason registering(const Situation& s) {
  if (s.nextRegisterAt == 0) {
    return {"registering", "Registering with the coordinator; no paid jobs until it accepts this worker",
            "正在向協調伺服器註冊；註冊完成前不接付費任務"};
  }
  std::string at = ClockTime(s.nextRegisterAt, s.now);
  return {"registering",
          fmt::format("The coordinator is not reachable yet ({}); next try at {}", s.registerError, at),
          fmt::format("尚未連上協調伺服器（{}），{} 再試", s.registerError, at)};
}

Reason ownerSlot(const Situation& s) {
  if (s.slotEndsAt == 0) return {"owner-slot", "Owner slot: no paid jobs until it ends", "機主時段：結束前不接付費任務"};
  std::string at = ClockTime(s.slotEndsAt, s.now);
  return {"owner-slot", fmt::format("Owner slot: no paid jobs until {}", at),
          fmt::format("機主時段：{} 前不接付費任務", at)};
}

Reason ownerUse(const Situation& s) {
  if (s.ownerProgram.empty()) {
    return {"owner-use", "Your own programs are using the GPU; idle work waits for them",
            "您的程式正在使用顯卡，閒置工作暫停等候"};
  }
  return {"owner-use", fmt::format("Your program {} is using the GPU; idle work waits for it", s.ownerProgram),
          fmt::format("您的程式 {} 正在使用顯卡，閒置工作暫停等候", s.ownerProgram)};
}

Reason paused(const Situation& s) {
  std::string at = ClockTime(s.pausedUntil, s.now);
  return {"paused", fmt::format("Idle work paused by you until {}", at), fmt::format("閒置工作已由您暫停至 {}", at)};
}

Reason tooHot(const Situation& s) {
  if (!s.temperatureC) {
    return {"too-hot", "The card is too hot; idle work waits until it cools down", "顯卡過熱，閒置工作暫停至降溫"};
  }
  return {"too-hot", fmt::format("The card is too hot ({:.0f} °C); idle work waits until it cools down", *s.temperatureC),
          fmt::format("顯卡過熱（{:.0f} °C），閒置工作暫停至降溫", *s.temperatureC)};
}

Reason idleFailed(const ProviderView& p) {
  return {"idle-failed", fmt::format("Idle work failed: {}: {}", p.id, p.error),
          fmt::format("閒置工作失敗：{}：{}", p.id, p.error)};
}

Reason noIdleWork(const Situation& s) {
  bool unpinned = std::ranges::any_of(s.closed, &ClosedProvider::unpinned);
  std::string en, zh;
  for (const auto& c : s.closed) {
    en += en.empty() ? c.en : "; " + c.en;
    zh += zh.empty() ? c.zh : "；" + c.zh;
  }
  if (en.empty()) {
    en = "no idle provider is enabled";
    zh = "沒有啟用閒置方案";
  }
  return {unpinned ? "unpinned" : "no-idle-work", fmt::format("No idle work: {}", en),
          fmt::format("沒有閒置工作：{}", zh)};
}

Reason earning(const Situation& s) {
  if (s.state == "mining") {
    auto miner = std::ranges::find(s.providers, std::string_view("zent-mining"), &ProviderView::id);
    int64_t hps = miner == s.providers.end() ? 0 : miner->hashrateHps;
    if (hps > 0) {
      return {"earning", fmt::format("Mining with the idle GPU at {}; ready for paid jobs", hashrateText(hps)),
              fmt::format("閒置顯卡挖礦中（{}），隨時接付費任務", hashrateText(hps))};
    }
    return {"earning", "Mining with the idle GPU; ready for paid jobs", "閒置顯卡挖礦中，隨時接付費任務"};
  }
  return {"earning", "Folding@home runs on the idle GPU; ready for paid jobs",
          "閒置顯卡執行 Folding@home，隨時接付費任務"};
}

}  // namespace

std::string Reason::Sentence() const { return en + " / " + zh; }

Reason Explain(const Situation& s) {
  if (s.executing) return working(s);
  if (!s.registered) return registering(s);
  if (!s.platformSlot) return ownerSlot(s);
  if (s.ownerUse) return ownerUse(s);
  if (s.pausedUntil > s.now) return paused(s);
  if (s.tooHot) return tooHot(s);
  if (s.state == "mining" || s.state == "folding") return earning(s);
  if (s.providers.empty()) return noIdleWork(s);
  if (!std::ranges::any_of(s.providers, doesWork)) {
    auto failed = std::ranges::find(s.providers, std::string_view("failed"), &ProviderView::state);
    if (failed != s.providers.end()) return idleFailed(*failed);
  }
  return {"ready", "Ready for paid jobs; idle work is not running", "隨時接付費任務；閒置工作未執行"};
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ClockTime(int64_t at, int64_t now) {
  std::tm when = log::detail::LocalTime(static_cast<std::time_t>(at));
  std::tm today = log::detail::LocalTime(static_cast<std::time_t>(now));
  if (when.tm_year == today.tm_year && when.tm_yday == today.tm_yday) {
    return fmt::format("{:02}:{:02}", when.tm_hour, when.tm_min);
  }
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                     when.tm_min);
}

}  // namespace zent::status
