// update.json: the newest publication seen, the versions rolled back, and
// the trial under way. Written atomically like every record beside the key;
// read as hostile like any file (a size cap, members of the wrong kind
// refused rather than guessed).
#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "update/update.h"

namespace zent::update {

namespace {

constexpr int64_t kStateMaxBytes = 64 << 10;

Error stateError(const std::filesystem::path& path, std::string_view why) {
  return Errorf("update state {}: {}", PathToUTF8(path), why);
}

Result<State::Trial> readTrial(const Json& t) {
  State::Trial trial;
  const std::pair<const char*, std::string*> texts[] = {{"version", &trial.Version},
                                                       {"previous_version", &trial.PreviousVersion},
                                                       {"exe", &trial.Exe},
                                                       {"registration", &trial.Registration},
                                                       {"log", &trial.Log}};
  for (auto [name, field] : texts) {
    if (!t.contains(name) || !t[name].is_string()) return Fail(Errorf("trial.{} is not a text", name));
    *field = t[name].get<std::string>();
  }
  if (!t.contains("wait_pid") || !t["wait_pid"].is_number_integer()) {
    return Fail(Error::New("trial.wait_pid is not a number"));
  }
  trial.WaitPid = t["wait_pid"].get<int64_t>();
  // Absent from the trials of Linux workers.
  if (t.contains("setup")) {
    if (!t["setup"].is_string()) return Fail(Error::New("trial.setup is not a text"));
    trial.Setup = t["setup"].get<std::string>();
  }
  if (t.contains("setup_sha256")) {
    if (!t["setup_sha256"].is_string()) return Fail(Error::New("trial.setup_sha256 is not a text"));
    trial.SetupSHA256 = t["setup_sha256"].get<std::string>();
  }
  // Absent from trials recorded by earlier versions.
  if (t.contains("exits")) {
    if (!t["exits"].is_number_integer()) return Fail(Error::New("trial.exits is not a number"));
    trial.Exits = static_cast<int>(std::clamp<int64_t>(t["exits"].get<int64_t>(), 0, kTrialStarts));
  }
  if (t.contains("verdict")) {
    const Json& v = t["verdict"];
    if (v == "bad") {
      trial.Decided = State::Verdict::Bad;
    } else if (v == "retry") {
      trial.Decided = State::Verdict::Retry;
    } else {
      return Fail(Error::New("trial.verdict is neither \"bad\" nor \"retry\""));
    }
    if (t.contains("why") && t["why"].is_string()) trial.Why = t["why"].get<std::string>();
  }
  return trial;
}

Result<std::map<std::string, State::Retry, std::less<>>> readRetries(const Json& doc) {
  std::map<std::string, State::Retry, std::less<>> out;
  if (!doc.is_object()) return Fail(Error::New("retries is not an object"));
  for (const auto& [version, r] : doc.items()) {
    if (!r.is_object() || !r.contains("count") || !r["count"].is_number_integer() || !r.contains("after") ||
        !r["after"].is_number_integer()) {
      return Fail(Errorf("retries.{} is not a count and a time", version));
    }
    out[version] = State::Retry{.Count = static_cast<int>(std::clamp<int64_t>(r["count"].get<int64_t>(), 0, kLocalRetries)),
                                .After = std::clamp<int64_t>(r["after"].get<int64_t>(), 0, kLatestTime)};
  }
  return out;
}

}  // namespace

bool SameVersion(std::string_view a, std::string_view b) {
  auto order = CompareVersions(a, b);
  return order ? *order == 0 : a == b;
}

bool State::IsBad(std::string_view version) const {
  return std::any_of(Bad.begin(), Bad.end(), [&](const std::string& bad) { return SameVersion(bad, version); });
}

const State::Retry* State::RetryOf(std::string_view version) const {
  for (const auto& [v, r] : Retries) {
    if (SameVersion(v, version)) return &r;
  }
  return nullptr;
}

std::filesystem::path StatePath(const std::filesystem::path& keyPath) { return keyPath.parent_path() / "update.json"; }

std::filesystem::path ProgramStatePath(const std::filesystem::path& exe) {
  std::filesystem::path path = exe;
  path += ".update.json";
  return path;
}

State WithProgramVerdicts(State own, const State& program) {
  for (const std::string& v : program.Bad) {
    if (!own.IsBad(v)) own.Bad.push_back(v);
  }
  for (const auto& [v, r] : program.Retries) {
    State::Retry& mine = own.Retries[v];
    if (r.Count > mine.Count || (r.Count == mine.Count && r.After > mine.After)) mine = r;
  }
  std::erase_if(own.Retries, [&](const auto& entry) { return own.IsBad(entry.first); });
  return own;
}

std::optional<State> RecordProgramRollback(const std::filesystem::path& exe, const std::string& version,
                                           State::Verdict verdict, int64_t now) {
  const std::filesystem::path path = ProgramStatePath(exe);
  auto program = LoadState(path);
  if (!program) {
    log::Printf("{}", program.error());
    return std::nullopt;
  }
  RecordRollback(*program, version, verdict, now);
  if (Error err = SaveState(path, *program)) {
    log::Printf("{}", err);
    return std::nullopt;
  }
  return std::move(*program);
}

Result<State> LoadState(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return State{};
  auto text = ReadFileLimited(path, kStateMaxBytes);
  if (!text) return Fail(stateError(path, text.error().Message()));
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(stateError(path, "not a JSON object"));
  State s;
  if (doc.contains("published_seen")) {
    const Json& seen = doc["published_seen"];
    if (!seen.is_number()) return Fail(stateError(path, "published_seen is not a number"));
    // A time no manifest can carry (written by hand, or by a version that
    // took any date) is forgotten rather than trusted: it would refuse every
    // real manifest as a replay.
    if (seen.is_number_integer() && !seen.is_number_unsigned()) {
      s.PublishedSeen = seen.get<int64_t>();
    } else if (seen.is_number_unsigned() && seen.get<uint64_t>() <= uint64_t(kLatestTime)) {
      s.PublishedSeen = static_cast<int64_t>(seen.get<uint64_t>());
    }
    if (s.PublishedSeen < 0 || s.PublishedSeen > kLatestTime) s.PublishedSeen = 0;
  }
  if (doc.contains("bad")) {
    if (!doc["bad"].is_array()) return Fail(stateError(path, "bad is not a list"));
    for (const auto& v : doc["bad"]) {
      if (!v.is_string()) return Fail(stateError(path, "bad holds something other than versions"));
      s.Bad.push_back(v.get<std::string>());
    }
  }
  if (doc.contains("retries")) {
    auto retries = readRetries(doc["retries"]);
    if (!retries) return Fail(stateError(path, retries.error().Message()));
    s.Retries = std::move(*retries);
  }
  if (doc.contains("trial")) {
    auto trial = readTrial(doc["trial"]);
    if (!trial) return Fail(stateError(path, trial.error().Message()));
    s.OnTrial = std::move(*trial);
  }
  return s;
}

Error SaveState(const std::filesystem::path& path, const State& s) {
  Json doc = {{"published_seen", s.PublishedSeen}, {"bad", s.Bad}};
  if (s.OnTrial) {
    const auto& t = *s.OnTrial;
    doc["trial"] = {{"version", t.Version},   {"previous_version", t.PreviousVersion}, {"exe", t.Exe},
                    {"registration", t.Registration}, {"log", t.Log}, {"wait_pid", t.WaitPid}};
    if (!t.Setup.empty()) doc["trial"]["setup"] = t.Setup;
    if (!t.SetupSHA256.empty()) doc["trial"]["setup_sha256"] = t.SetupSHA256;
    if (t.Exits != 0) doc["trial"]["exits"] = t.Exits;
    if (t.Decided != State::Verdict::None) {
      doc["trial"]["verdict"] = t.Decided == State::Verdict::Bad ? "bad" : "retry";
      doc["trial"]["why"] = t.Why;
    }
  }
  if (!s.Retries.empty()) {
    Json retries = Json::object();
    for (const auto& [version, r] : s.Retries) retries[version] = {{"count", r.Count}, {"after", r.After}};
    doc["retries"] = retries;
  }
  WriteOptions owner;
  owner.mode = std::filesystem::perms(0600);
  return WriteFileAtomically(path, MarshalJSON(doc) + "\n", owner);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int RecordRollback(State& state, const std::string& version, State::Verdict verdict, int64_t now) {
  State::Retry& r = state.Retries[version];
  if (verdict == State::Verdict::Retry) {
    r.Count += 1;
    r.After = now + std::chrono::duration_cast<std::chrono::seconds>(kRetryAfter).count();
  }
  const int count = r.Count;
  if (verdict == State::Verdict::Bad || count >= kLocalRetries) {
    if (!state.IsBad(version)) state.Bad.push_back(version);
    state.Retries.erase(version);
  }
  return count;
}

Error RecordTrial(const Source& src, const Offer& offer, const std::filesystem::path& exe, int64_t installer,
                  const std::filesystem::path& setup) {
  auto state = LoadState(src.statePath);
  if (!state) return state.error();
  state->OnTrial = State::Trial{.Version = offer.manifest.Version,
                                .PreviousVersion = src.running,
                                .Exe = PathToUTF8(exe),
                                .Registration = PathToUTF8(src.registration),
                                .Log = src.logPath,
                                .WaitPid = installer,
                                .Setup = setup.empty() ? "" : PathToUTF8(setup),
                                .SetupSHA256 = setup.empty() ? "" : offer.artifact.SHA256};
  return SaveState(src.statePath, *state);
}

}  // namespace zent::update
