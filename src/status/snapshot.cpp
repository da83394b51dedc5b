#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "status/status.h"

namespace zent::status {

namespace {

Json temperatureJSON(const std::optional<double>& t) { return t ? Json(*t) : Json(nullptr); }

Json toJSON(const Snapshot& s, int64_t now) {
  return Json{
      {"address", s.address},
      {"coordinator", s.coordinator},
      {"fahState", s.fahState},
      {"gpuModel", s.gpuModel},
      {"hashrateHps", s.hashrateHps},
      {"idleProvider", s.idleProvider},
      {"jobsCage", s.jobsCage},
      {"jobsCageNote", s.jobsCageNote},
      {"jobsDone", s.jobsDone},
      {"jobsFailed", s.jobsFailed},
      {"lastHeartbeatAt", s.lastHeartbeatAt},
      {"lastHeartbeatError", s.lastHeartbeatError},
      {"miningState", s.miningState},
      {"pid", s.pid},
      {"reason", s.reason.word},
      {"reasonEn", s.reason.en},
      {"reasonZh", s.reason.zh},
      {"startedAt", s.startedAt},
      {"state", s.state},
      {"temperatureC", temperatureJSON(s.temperatureC)},
      {"updatedAt", s.updatedAt},
      {"uptimeSec", std::max<int64_t>(0, now - s.startedAt)},
      {"version", s.version},
      {"vramMB", s.vramMB},
  };
}

// Reads one member when present; a member of the wrong type makes the whole
// record unreadable rather than half-read.
template <typename T>
Error read(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Errorf("status record: {} is not a text", key);
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return Errorf("status record: {} is not a number", key);
    out = it->template get<double>();
  } else {
    if (!it->is_number_integer()) return Errorf("status record: {} is not a whole number", key);
    out = it->template get<int64_t>();
  }
  return {};
}

}  // namespace

std::string ToJSON(const Snapshot& s) { return MarshalJSON(toJSON(s, s.updatedAt)); }

Result<Snapshot> FromJSON(std::string_view text) {
  Json obj = Json::parse(text, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return Fail(Errorf("status record: not a JSON object"));
  Snapshot s;
  double temperature = 0;
  const bool hasTemperature = obj.contains("temperatureC") && !obj["temperatureC"].is_null();
  for (Error err : {read(obj, "address", s.address), read(obj, "coordinator", s.coordinator),
                    read(obj, "fahState", s.fahState), read(obj, "gpuModel", s.gpuModel),
                    read(obj, "hashrateHps", s.hashrateHps), read(obj, "idleProvider", s.idleProvider),
                    read(obj, "jobsCage", s.jobsCage), read(obj, "jobsCageNote", s.jobsCageNote),
                    read(obj, "jobsDone", s.jobsDone), read(obj, "jobsFailed", s.jobsFailed),
                    read(obj, "lastHeartbeatAt", s.lastHeartbeatAt),
                    read(obj, "lastHeartbeatError", s.lastHeartbeatError), read(obj, "miningState", s.miningState),
                    read(obj, "pid", s.pid), read(obj, "reason", s.reason.word), read(obj, "reasonEn", s.reason.en),
                    read(obj, "reasonZh", s.reason.zh), read(obj, "startedAt", s.startedAt),
                    read(obj, "state", s.state), read(obj, "temperatureC", temperature),
                    read(obj, "updatedAt", s.updatedAt), read(obj, "version", s.version),
                    read(obj, "vramMB", s.vramMB)}) {
    if (err) return Fail(err);
  }
  if (hasTemperature) s.temperatureC = temperature;
  return s;
}

std::string Plain(const Snapshot& s, int64_t now) {
  std::string out;
  auto line = [&out](std::string_view label, std::string_view value) {
    out += fmt::format("{:<12}{}\n", label, Printable(value));
  };
  line("state", s.state);
  line("reason", fmt::format("{} — {}", s.reason.word, s.reason.Sentence()));
  std::string beat = "none yet";
  if (s.lastHeartbeatAt != 0) {
    beat = fmt::format("{} {}", ClockTime(s.lastHeartbeatAt, now),
                       s.lastHeartbeatError.empty() ? "accepted" : "failed: " + s.lastHeartbeatError);
  }
  line("coordinator", fmt::format("{} (last heartbeat {})", s.coordinator, beat));
  line("address", s.address);
  std::string card = s.gpuModel.empty() ? "not detected" : fmt::format("{} {} MB", s.gpuModel, s.vramMB);
  if (s.temperatureC) card += fmt::format(", {:.0f} °C", *s.temperatureC);
  line("card", card);
  line("jobs", fmt::format("{} done, {} failed since start", s.jobsDone, s.jobsFailed));
  if (!s.jobsCage.empty()) {
    line("job cage", s.jobsCageNote.empty() ? s.jobsCage : fmt::format("{}: {}", s.jobsCage, s.jobsCageNote));
  }
  std::string idle = "none";
  if (s.idleProvider == "zent-mining") {
    idle = fmt::format("zent-mining {}, {} H/s", s.miningState, s.hashrateHps);
  } else if (s.idleProvider == "fah") {
    idle = fmt::format("fah {}", s.fahState);
  }
  line("idle work", idle);
  line("uptime", FormatDuration(std::chrono::seconds(std::max<int64_t>(0, now - s.startedAt))));
  line("version", s.version);
  return out;
}

std::string JSONAt(const Snapshot& s, int64_t now) { return MarshalJSON(toJSON(s, now)); }

Error Save(const std::filesystem::path& dir, const Snapshot& s) {
  // Only the owner reads it: it names the card, the address and the
  // programs the owner runs.
  WriteOptions owner;
  owner.mode = std::filesystem::perms(0600);
  return WriteFileAtomically(dir / kFileName, ToJSON(s) + "\n", owner);
}

Result<Snapshot> Load(const std::filesystem::path& dir) {
  auto text = ReadFileLimited(dir / kFileName, kFileLimit);
  if (!text) return Fail(text.error());
  return FromJSON(*text);
}

}  // namespace zent::status
