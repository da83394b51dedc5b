// The worker's configuration record and its loader: config.yaml (already in
// a Store, with the start-up code's overriding values) plus the environment,
// completed with defaults. Loaded once per start, completed by the entry
// with the worker id and the GPU fields, then only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configstore/store.h"
#include "deploy/deploy.h"
#include "publicgood/settings.h"

namespace zent::config {

struct TimeShareConfig {
  int64_t SlotMinutes = 0;
  std::string LogPath;
  std::string OwnerCmd;
};

struct FAHConfig {
  bool Enabled = false;
  int64_t TeamID = 0;
  std::string DataDir;
};

struct MiningConfig {
  bool Enabled = false;
  std::string DataDir;
  // host:port, or empty for this PC's own node and stratum.
  std::string Pool;
};

// What the worker does about its own new releases (`update`): take them,
// only say so, or never look.
enum class UpdateMode { Off, Notify, Auto };
struct MetricsConfig {
  // host:port where GET /metrics is served; empty: no metrics (the
  // default). A bare ":port" or port means loopback.
  std::string Listen;
};

// How paid jobs are confined and bounded (`jobs`).
struct JobsConfig {
  // jobs.sandbox: "auto", "required" or "off" (checked by Load).
  std::string Sandbox;
  // jobs.max_seconds, ZENT_JOBS_MAX_SECONDS: a job still running after this
  // many seconds is ended; Load replaces values that are not above 0.
  int64_t MaxSeconds = 0;
  // jobs.input_dirs: absolute folders whose files a job may name as input.
  std::vector<std::string> InputDirs;
};

struct Config {
  std::string ServerEndpoint;
  std::string WorkerID;
  std::string PrivateKeyPath;
  std::string GPUModel;
  int64_t VRAMMB = 0;
  std::string Driver;
  // gpu.card: the one card this worker serves (an index or a UUID); empty
  // for the machine's best card. The entry acts on it before loading the
  // rest, since the card decides where the rest lives.
  std::string GPUCard;
  std::string LlamaCLIPath;
  std::string ModelPath;
  std::string BlenderPath;
  std::string WorkDir;
  int64_t PollIntervalSec = 0;
  std::string RPCEndpoint;
  int64_t HeartbeatIntervalSec = 0;
  bool Autostart = false;
  std::string AgentName;
  std::string MetadataURI;
  TimeShareConfig TimeShare;
  FAHConfig FAH;
  MiningConfig Mining;
  MetricsConfig Metrics;
  JobsConfig Jobs;
  publicgood::Config PublicGood;
  // `update` in config.yaml, ZENT_UPDATE in the environment; Notify when
  // neither says.
  UpdateMode Update = UpdateMode::Notify;
  // The deployment: mirrors, download hosts, extra CA, pins, contract,
  // chain and pages; the built-in values with the `network:` section of
  // config.yaml applied. The one place every module takes them from.
  deploy::Network Network;
  // Where the GPU fields came from: "config", "none" or a detection source.
  // Never read from the file.
  std::string GPUDetect;

  // The configured counts as durations; Load has already replaced values
  // that are not above 0.
  std::chrono::nanoseconds PollInterval() const;
  std::chrono::nanoseconds HeartbeatInterval() const;
  std::chrono::nanoseconds SlotDuration() const;
};

// Refuses a coordinator address that is not http(s)://host[:port][/path]:
// "server_endpoint \"...\": want an http:// or https:// URL with a host,
// such as <default>".
Error CheckEndpoint(std::string_view endpoint);

// The store decoded into a Config with defaults, environment overrides and
// the public-good settings applied. Errors: "unmarshal config: ...",
// "server_endpoint \"...\": want an http:// or https:// URL with a host, ...",
// "private_key_path is required", "FAH_TEAM_ID: ...",
// "mining.pool \"...\": want host:port: ...", and those of deploy::Load.
Result<Config> Load(const Store& store);

// An environment value read as a boolean: "0", "no", "off" and "false" in
// any case (blanks around them ignored) are false, everything else true.
bool envBool(std::string_view v);

// "auto", "notify" or "off" in any case, blanks around them ignored.
// Error: "update \"...\": want auto, notify or off".
Result<UpdateMode> ParseUpdateMode(std::string_view text);

// The mining pool setting as host:port. Empty text gives the public pool;
// "own", "node", "solo" and "local" (any case) give empty, meaning this PC's
// own node; a scheme ("stratum+tcp://") and trailing slashes are dropped.
Result<std::string> NormalizePool(std::string_view v);

namespace detail {

struct HostPort {
  std::string Host;
  std::string Port;
};

// Splits at the last ':'. Errors "missing port", "bad port" (not decimal
// digits from 1 to 65535) and "bad host" (a character other than an ASCII
// letter or digit, '.', '-', ':', '[' or ']').
Result<HostPort> splitHostPort(std::string_view v);

}  // namespace detail

}  // namespace zent::config
