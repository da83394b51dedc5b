// `-status`: what the same user's running worker is doing and why, read from
// the status.json it keeps current, and only while it holds the
// single-instance lock: a record left by a worker that has gone is never
// shown as live. Without -gpu, and with no plain worker running, the card
// workers that run are listed one a line.
#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "instance/instance.h"
#include "status/status.h"
#include "worker/worker.h"

namespace zent::worker {

namespace {

namespace fs = std::filesystem;

// What one worker's folder tells: whether it runs, and its record.
struct Look {
  bool running = false;
  bool recorded = false;        // status.json is there
  Result<status::Snapshot> snap = Fail(Error::New("no status record"));
};

Result<Look> look(const std::string& dir, std::string_view cardFolder) {
  auto held = instance::Held(dir, cardFolder);
  if (!held) return Fail(held.error());
  Look l;
  l.running = *held;
  if (!l.running) return l;
  // The worker holds the lock from its first moment but writes its record
  // once its key, card and idle work are known.
  std::error_code ec;
  l.recorded = fs::symlink_status(PathFromUTF8(dir) / status::kFileName, ec).type() != fs::file_type::not_found;
  if (l.recorded) l.snap = status::Load(PathFromUTF8(dir));
  return l;
}

// The card workers of this user that run now, by card folder ("gpu-<UUID>"),
// in name order.
std::vector<std::pair<std::string, Look>> runningCards(const std::string& dir) {
  std::vector<std::pair<std::string, Look>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(PathFromUTF8(dir), ec)) {
    std::error_code typeEc;
    if (!entry.is_directory(typeEc) || entry.is_symlink(typeEc)) continue;
    std::string name = PathToUTF8(entry.path().filename());
    if (!name.starts_with("gpu-")) continue;
    auto l = look(PathToUTF8(entry.path()), name);
    if (l && l->running) out.emplace_back(std::move(name), std::move(*l));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// One card worker's line: card folder, state, reason word and sentence.
std::string cardLine(const std::string& card, const Look& l) {
  if (!l.recorded) return fmt::format("{}\tstarting\n", Printable(card));
  if (!l.snap) return fmt::format("{}\tunknown\t{}\n", Printable(card), Printable(l.snap.error().Message()));
  return fmt::format("{}\t{}\t{} — {}\n", Printable(card), Printable(l.snap->state), Printable(l.snap->reason.word),
                     Printable(l.snap->reason.Sentence()));
}

Json cardJSON(const std::string& card, const Look& l, int64_t now) {
  Json record = l.recorded && l.snap ? Json::parse(status::JSONAt(*l.snap, now)) : Json::object();
  record["card"] = card;
  record["running"] = true;
  if (!l.recorded) record["state"] = "starting";
  if (l.recorded && !l.snap) record["error"] = l.snap.error().Message();
  return record;
}

}  // namespace

int statusCommand(bool json, std::string_view cardFolder) {
  auto place = lockDir(cardFolder);
  if (!place) {
    log::Printf("status: {}", place.error());
    return 1;
  }
  const std::string& dir = *place;
  auto l = look(dir, cardFolder);
  if (!l) {
    log::Printf("status: cannot tell whether a worker runs: {}", l.error());
    return 1;
  }
  if (!l->running) {
    // Workers of their own cards run beside no plain worker: each is shown
    // by its card, and -status -gpu <card> shows one in full.
    auto cards = cardFolder.empty() ? runningCards(dir) : std::vector<std::pair<std::string, Look>>{};
    if (!cards.empty()) {
      const int64_t now = status::UnixNow();
      if (json) {
        Json list = Json::array();
        for (const auto& [card, cl] : cards) list.push_back(cardJSON(card, cl, now));
        log::Out(MarshalJSON(Json{{"running", true}, {"cards", list}}) + "\n");
        return 0;
      }
      std::string out =
          "workers of their own cards run (-status -gpu <UUID> shows one) / "
          "各顯示卡的工作機執行中（-status -gpu <UUID> 顯示其一）\n";
      for (const auto& [card, cl] : cards) out += cardLine(card, cl);
      log::Out(out);
      return 0;
    }
    log::Out(json ? "{\"running\":false}\n"
                  : "no ZENT GPU worker is running for this user / 此使用者沒有執行中的 ZENT GPU 工作機\n");
    return kExitNotRunning;
  }
  if (!l->recorded) {
    log::Out(json ? "{\"running\":true,\"state\":\"starting\"}\n"
                  : "the worker is starting; it has not written its status yet / 工作機啟動中，尚未寫入狀態\n");
    return 0;
  }
  if (!l->snap) {
    // A worker runs, but what it wrote cannot be read (or something else
    // took its place): never shown as a start under way.
    if (json) {
      log::Out(MarshalJSON(Json{{"running", true}, {"error", l->snap.error().Message()}}) + "\n");
    } else {
      log::Out(fmt::format("a worker runs but its status cannot be read: {0} / 工作機執行中，但無法讀取其狀態：{0}\n",
                           Printable(l->snap.error().Message())));
    }
    return 1;
  }
  const int64_t now = status::UnixNow();
  if (!json) {
    log::Out(status::Plain(*l->snap, now));
    return 0;
  }
  Json record = Json::parse(status::JSONAt(*l->snap, now));
  record["running"] = true;
  log::Out(MarshalJSON(record) + "\n");
  return 0;
}

void forgetStatus(std::string_view cardFolder) {
  auto place = lockDir(cardFolder);
  if (!place) return;
  std::error_code ec;
  std::filesystem::remove(PathFromUTF8(*place) / status::kFileName, ec);
}

}  // namespace zent::worker
