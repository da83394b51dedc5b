#include "config/config.h"

#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "config/defaults.h"
#include "sandbox/sandbox.h"

namespace zent::config {

namespace {

constexpr int64_t kDefaultPollIntervalSec = 5;
constexpr int64_t kDefaultHeartbeatIntervalSec = 30;
constexpr int64_t kDefaultSlotMinutes = 10;
constexpr std::string_view kDefaultAgentName = "ZENT GPU Worker";
constexpr std::string_view kDefaultWorkDir = "./work";
constexpr std::string_view kDefaultTimeShareLog = "./timeshare.log";
constexpr int64_t kDefaultJobMaxSeconds = 7200;

// Reads the store into typed fields, leaving a field untouched when its key
// is missing and collecting every value that cannot be read.
class Decoder {
 public:
  explicit Decoder(const Store& store) : store_(store) {}

  void section(std::string_view key) {
    if (auto r = store_.Section(key); !r) errs_.push_back(r.error());
  }
  void text(std::string_view key, std::string& out) { take(store_.String(key), out); }
  void number(std::string_view key, int64_t& out) { take(store_.Int64(key), out); }
  void flag(std::string_view key, bool& out) { take(store_.Bool(key), out); }
  void texts(std::string_view key, std::vector<std::string>& out) { take(store_.Strings(key), out); }

  Error err() const {
    if (errs_.empty()) return Error();
    std::string joined;
    for (const auto& e : errs_) joined += (joined.empty() ? "" : "; ") + e.Message();
    return Wrapf(errs_.front(), "unmarshal config: {}", joined);
  }

 private:
  template <typename T>
  void take(Result<std::optional<T>> r, T& out) {
    if (!r) {
      errs_.push_back(r.error());
    } else if (*r) {
      out = std::move(**r);
    }
  }

  const Store& store_;
  std::vector<Error> errs_;
};

Result<Config> decode(const Store& store, std::string& updateWord) {
  Config c;
  Decoder d(store);
  d.text("server_endpoint", c.ServerEndpoint);
  d.text("worker_id", c.WorkerID);
  d.text("private_key_path", c.PrivateKeyPath);
  d.text("gpu_model", c.GPUModel);
  d.number("vram_mb", c.VRAMMB);
  d.text("driver", c.Driver);
  d.section("gpu");
  d.text("gpu.card", c.GPUCard);
  d.text("llama_cli_path", c.LlamaCLIPath);
  d.text("model_path", c.ModelPath);
  d.text("blender_path", c.BlenderPath);
  d.text("work_dir", c.WorkDir);
  d.number("poll_interval_sec", c.PollIntervalSec);
  d.text("rpc_endpoint", c.RPCEndpoint);
  d.number("heartbeat_interval_sec", c.HeartbeatIntervalSec);
  d.flag("autostart", c.Autostart);
  d.text("agent_name", c.AgentName);
  d.text("metadata_uri", c.MetadataURI);
  d.text("update", updateWord);
  d.section("timeshare");
  d.number("timeshare.slot_minutes", c.TimeShare.SlotMinutes);
  d.text("timeshare.log_path", c.TimeShare.LogPath);
  d.text("timeshare.owner_cmd", c.TimeShare.OwnerCmd);
  d.section("fah");
  d.flag("fah.enabled", c.FAH.Enabled);
  d.number("fah.team_id", c.FAH.TeamID);
  d.text("fah.data_dir", c.FAH.DataDir);
  d.section("mining");
  d.flag("mining.enabled", c.Mining.Enabled);
  d.text("mining.data_dir", c.Mining.DataDir);
  d.text("mining.pool", c.Mining.Pool);
  d.section("jobs");
  d.text("jobs.sandbox", c.Jobs.Sandbox);
  d.number("jobs.max_seconds", c.Jobs.MaxSeconds);
  d.texts("jobs.input_dirs", c.Jobs.InputDirs);
  d.section("metrics");
  d.text("metrics.listen", c.Metrics.Listen);
  // The public-good record's own fields; Load replaces them with the
  // public-good loader's result, but a value of the wrong kind still stops
  // the start here like any other.
  d.section("public_good");
  d.flag("public_good.enabled", c.PublicGood.Enabled);
  d.text("public_good.mode", c.PublicGood.Mode);
  d.flag("public_good.yield_to_apps", c.PublicGood.YieldToApps);
  d.number("public_good.yield_min_percent", c.PublicGood.YieldMinPercent);
  d.number("public_good.yield_min_mib", c.PublicGood.YieldMinMiB);
  d.number("public_good.yield_quiet_seconds", c.PublicGood.YieldQuietSeconds);
  d.number("public_good.max_temp_c", c.PublicGood.MaxTempC);
  if (Error err = d.err()) return Fail(err);
  return c;
}

// The variable's value, trimmed; empty when it is missing or blank.
std::string envTrimmed(std::string_view name) {
  auto v = LookupEnv(name);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

// `dir` and `name` joined with the platform's separator and cleaned
// ("./work" and "fah" give "work/fah"). Texts are UTF-8 on every platform.
std::string joinPath(std::string_view dir, std::string_view name) {
  auto u8 = [](std::string_view s) { return std::u8string(s.begin(), s.end()); };
  std::filesystem::path p = std::filesystem::path(u8(dir)) / u8(name);
  std::u8string out = p.lexically_normal().u8string();
  return std::string(out.begin(), out.end());
}

// The jobs section completed: the environment's time limit, the default
// cage and limit, and input folders that can only mean one place.
Error loadJobs(JobsConfig& j) {
  if (std::string v = envTrimmed("ZENT_JOBS_MAX_SECONDS"); !v.empty()) {
    auto n = ParseInt64(v);
    if (!n) return Wrapf(n.error(), "ZENT_JOBS_MAX_SECONDS: {}", n.error());
    j.MaxSeconds = *n;
  }
  if (j.MaxSeconds <= 0) j.MaxSeconds = kDefaultJobMaxSeconds;
  if (std::string v = envTrimmed("ZENT_JOBS_SANDBOX"); !v.empty()) j.Sandbox = v;
  if (TrimSpace(j.Sandbox).empty()) j.Sandbox = "auto";
  if (auto mode = sandbox::ParseMode(j.Sandbox); !mode) return mode.error();
  for (const std::string& dir : j.InputDirs) {
    // A relative folder would depend on where the worker was started.
    if (!std::filesystem::path(std::u8string(dir.begin(), dir.end())).is_absolute()) {
      return Errorf("jobs.input_dirs {}: want an absolute folder", Quote(dir));
    }
  }
  return {};
}

}  // namespace

// Anything else than http(s)://host[:port][/path] would start normally and
// then fail every request as "unreachable", sending the owner to look for a
// network fault that is not there.
Error CheckEndpoint(std::string_view v) {
  auto refuse = [&] {
    return Errorf("server_endpoint {}: want an http:// or https:// URL with a host, such as {}", Quote(v),
                  kDefaultServerEndpoint);
  };
  std::string lower = ToLowerASCII(v);
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower.starts_with(scheme)) rest = v.substr(scheme.size());
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':') return refuse();
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return refuse();
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return refuse();
  }
  return {};
}

std::chrono::nanoseconds Config::PollInterval() const { return MulSat(PollIntervalSec, std::chrono::seconds(1)); }
std::chrono::nanoseconds Config::HeartbeatInterval() const {
  return MulSat(HeartbeatIntervalSec, std::chrono::seconds(1));
}
std::chrono::nanoseconds Config::SlotDuration() const {
  return MulSat(TimeShare.SlotMinutes, std::chrono::minutes(1));
}

Result<Config> Load(const Store& store) {
  std::string updateWord;
  auto decoded = decode(store, updateWord);
  if (!decoded) return decoded;
  Config c = std::move(*decoded);

  if (std::string v = envTrimmed("ZENT_UPDATE"); !v.empty()) updateWord = v;
  if (!TrimSpace(updateWord).empty()) {
    auto mode = ParseUpdateMode(updateWord);
    if (!mode) return Fail(mode.error());
    c.Update = *mode;
  }

  c.ServerEndpoint = std::string(TrimSpace(c.ServerEndpoint));
  if (c.ServerEndpoint.empty()) c.ServerEndpoint = kDefaultServerEndpoint;
  if (Error err = CheckEndpoint(c.ServerEndpoint)) return Fail(err);

  c.PrivateKeyPath = std::string(TrimSpace(c.PrivateKeyPath));
  if (c.PrivateKeyPath.empty()) return Fail(Error::New("private_key_path is required"));

  if (c.PollIntervalSec <= 0) c.PollIntervalSec = kDefaultPollIntervalSec;

  if (c.RPCEndpoint.empty()) c.RPCEndpoint = kDefaultRPCEndpoint;
  if (std::string rpc = envTrimmed("ZENT_RPC_ENDPOINT"); !rpc.empty()) c.RPCEndpoint = rpc;

  if (c.HeartbeatIntervalSec <= 0) c.HeartbeatIntervalSec = kDefaultHeartbeatIntervalSec;

  if (std::string autostart = envTrimmed("ZENT_AUTOSTART"); !autostart.empty()) {
    c.Autostart = envBool(autostart);
  } else if (!store.IsSet("autostart")) {
    c.Autostart = true;
  }

  if (c.AgentName.empty()) c.AgentName = kDefaultAgentName;
  if (c.MetadataURI.empty()) c.MetadataURI = kDefaultMetadataURI;
  if (c.TimeShare.SlotMinutes <= 0) c.TimeShare.SlotMinutes = kDefaultSlotMinutes;
  if (c.WorkDir.empty()) c.WorkDir = kDefaultWorkDir;
  if (c.TimeShare.LogPath.empty()) c.TimeShare.LogPath = kDefaultTimeShareLog;

  if (!store.IsSet("fah.enabled")) c.FAH.Enabled = true;
  if (std::string v = envTrimmed("FAH_ENABLED"); !v.empty()) c.FAH.Enabled = envBool(v);

  // An explicit 0 in the file stays: the user is then asked for a team.
  if (!store.IsSet("fah.team_id")) c.FAH.TeamID = DefaultFAHTeamID;
  if (std::string v = envTrimmed("FAH_TEAM_ID"); !v.empty()) {
    auto team = ParseInt64(v);
    if (!team) return Fail(Wrapf(team.error(), "FAH_TEAM_ID: {}", team.error()));
    c.FAH.TeamID = *team;
  }

  if (c.FAH.DataDir.empty()) c.FAH.DataDir = joinPath(c.WorkDir, "fah");

  if (!store.IsSet("mining.enabled")) c.Mining.Enabled = true;
  if (std::string v = envTrimmed("ZENT_MINING_ENABLED"); !v.empty()) c.Mining.Enabled = envBool(v);

  if (c.Mining.DataDir.empty()) c.Mining.DataDir = joinPath(c.WorkDir, "zent-miner");

  if (auto pool = LookupEnv("ZENT_MINING_POOL"); pool && !TrimSpace(*pool).empty()) c.Mining.Pool = *pool;
  auto pool = NormalizePool(c.Mining.Pool);
  if (!pool) return Fail(pool.error());
  c.Mining.Pool = *pool;

  if (Error err = loadJobs(c.Jobs)) return Fail(err);

  if (auto listen = LookupEnv("ZENT_METRICS_LISTEN")) c.Metrics.Listen = *listen;
  c.Metrics.Listen = std::string(TrimSpace(c.Metrics.Listen));

  c.PublicGood = publicgood::Load(store);

  auto network = deploy::Load(store);
  if (!network) return Fail(network.error());
  c.Network = std::move(*network);
  return c;
}

bool envBool(std::string_view v) { return publicgood::detail::envBool(v); }

Result<UpdateMode> ParseUpdateMode(std::string_view text) {
  std::string word = ToLowerASCII(TrimSpace(text));
  if (word == "auto") return UpdateMode::Auto;
  if (word == "notify") return UpdateMode::Notify;
  if (word == "off") return UpdateMode::Off;
  return Fail(Errorf("update {}: want auto, notify or off", Quote(text)));
}

Result<std::string> NormalizePool(std::string_view v) {
  std::string_view s = TrimSpace(v);
  std::string lower = ToLowerASCII(s);
  if (lower.empty()) return std::string(kPublicPool);
  if (lower == "own" || lower == "node" || lower == "solo" || lower == "local") return std::string();
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto hp = detail::splitHostPort(s);
  if (!hp) return Fail(Wrapf(hp.error(), "mining.pool {}: want host:port: {}", Quote(s), hp.error()));
  return hp->Host + ":" + hp->Port;
}

namespace detail {

Result<HostPort> splitHostPort(std::string_view v) {
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == v.size()) {
    return Fail(Error::New("missing port"));
  }
  std::string_view host = v.substr(0, colon);
  std::string_view port = v.substr(colon + 1);
  // Digits only: the port is handed on as written, so "+80" must not pass.
  int64_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || n > 65535) return Fail(Error::New("bad port"));
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return Fail(Error::New("bad port"));
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return Fail(Error::New("bad host"));
  }
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace detail

}  // namespace zent::config
