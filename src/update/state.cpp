// update.json: the newest publication seen, the versions rolled back, and
// the trial under way. Written atomically like every record beside the key;
// read as hostile like any file (a size cap, members of the wrong kind
// refused rather than guessed).
#include "base/files.h"
#include "base/json.h"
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
  return trial;
}

}  // namespace

bool State::IsBad(std::string_view version) const { return std::find(Bad.begin(), Bad.end(), version) != Bad.end(); }

std::filesystem::path StatePath(const std::filesystem::path& keyPath) { return keyPath.parent_path() / "update.json"; }

Result<State> LoadState(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return State{};
  auto text = ReadFileLimited(path, kStateMaxBytes);
  if (!text) return Fail(stateError(path, text.error().Message()));
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(stateError(path, "not a JSON object"));
  State s;
  if (doc.contains("published_seen")) {
    if (!doc["published_seen"].is_number_integer()) return Fail(stateError(path, "published_seen is not a number"));
    s.PublishedSeen = doc["published_seen"].get<int64_t>();
  }
  if (doc.contains("bad")) {
    if (!doc["bad"].is_array()) return Fail(stateError(path, "bad is not a list"));
    for (const auto& v : doc["bad"]) {
      if (!v.is_string()) return Fail(stateError(path, "bad holds something other than versions"));
      s.Bad.push_back(v.get<std::string>());
    }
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
  }
  WriteOptions owner;
  owner.mode = std::filesystem::perms(0600);
  return WriteFileAtomically(path, MarshalJSON(doc) + "\n", owner);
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
                                .Setup = setup.empty() ? "" : PathToUTF8(setup)};
  return SaveState(src.statePath, *state);
}

}  // namespace zent::update
