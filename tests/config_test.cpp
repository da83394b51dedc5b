#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "base/text.h"
#include "config/defaults.h"
#include "support/support.h"

namespace zent::config {
namespace {

using testing::ScopedEnv;
using Env = std::map<std::string, std::string>;

// Every variable Load reads; each test sets or clears all of them so the
// host's environment cannot leak in.
constexpr const char* kVariables[] = {
    "ZENT_RPC_ENDPOINT",   "ZENT_AUTOSTART",   "FAH_ENABLED",      "FAH_TEAM_ID",
    "ZENT_MINING_ENABLED", "ZENT_MINING_POOL", "PUBLIC_GOOD_ENABLED", "PUBLIC_GOOD_MODE",
    "PUBLIC_GOOD_ROTATE_MINUTES", "PUBLIC_GOOD_PROVIDERS", "ZENT_UPDATE", "ZENT_METRICS_LISTEN",
    "ZENT_JOBS_SANDBOX", "ZENT_JOBS_MAX_SECONDS",
};

const std::string kSep(1, static_cast<char>(std::filesystem::path::preferred_separator));

// Loads `yaml` the way start-up does: with the two overriding values it
// chose (server_endpoint only when given) and exactly the variables `env`.
Result<Config> load(std::string_view yaml, const Env& env = {}, std::optional<std::string> server = std::nullopt,
                    std::optional<std::string> key = "/keys/worker.key") {
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  for (const char* name : kVariables) {
    auto it = env.find(name);
    scoped.push_back(
        std::make_unique<ScopedEnv>(name, it == env.end() ? std::nullopt : std::optional<std::string>(it->second)));
  }
  auto store = Store::Parse(yaml);
  if (!store) return Fail(store.error());
  if (server) store->Set("server_endpoint", *server);
  if (key) store->Set("private_key_path", *key);
  return Load(*store);
}

Config mustLoad(std::string_view yaml, const Env& env = {}) {
  auto c = load(yaml, env);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? *c : Config{};
}

TEST(ConfigLoad, EmptyFileGivesEveryDefault) {
  Config c = mustLoad("");
  EXPECT_EQ(c.ServerEndpoint, kDefaultServerEndpoint);
  EXPECT_EQ(c.WorkerID, "");
  EXPECT_EQ(c.PrivateKeyPath, "/keys/worker.key");
  EXPECT_EQ(c.VRAMMB, 0);
  EXPECT_EQ(c.WorkDir, "./work");
  EXPECT_EQ(c.PollIntervalSec, 5);
  EXPECT_EQ(c.RPCEndpoint, kDefaultRPCEndpoint);
  EXPECT_EQ(c.HeartbeatIntervalSec, 30);
  EXPECT_TRUE(c.Autostart);
  EXPECT_EQ(c.AgentName, "ZENT GPU Worker");
  EXPECT_EQ(c.MetadataURI, kDefaultMetadataURI);
  EXPECT_EQ(c.TimeShare.SlotMinutes, 10);
  EXPECT_EQ(c.TimeShare.LogPath, "./timeshare.log");
  EXPECT_EQ(c.TimeShare.OwnerCmd, "");
  EXPECT_TRUE(c.FAH.Enabled);
  EXPECT_EQ(c.FAH.TeamID, DefaultFAHTeamID);
  EXPECT_EQ(c.FAH.DataDir, "work" + kSep + "fah");
  EXPECT_TRUE(c.Mining.Enabled);
  EXPECT_EQ(c.Mining.DataDir, "work" + kSep + "zent-miner");
  EXPECT_EQ(c.Mining.Pool, kPublicPool);
  EXPECT_TRUE(c.Mining.Pool.ends_with(":3333"));
  EXPECT_TRUE(c.PublicGood.Enabled);
  EXPECT_EQ(c.PublicGood.Mode, "priority");
  EXPECT_EQ(c.PublicGood.EveryMin, 60);
  EXPECT_EQ(c.PublicGood.IDs, std::vector<std::string>({"zent-mining", "fah"}));
  EXPECT_EQ(c.GPUDetect, "");
  EXPECT_EQ(c.PollInterval(), std::chrono::seconds(5));
  EXPECT_EQ(c.HeartbeatInterval(), std::chrono::seconds(30));
  EXPECT_EQ(c.SlotDuration(), std::chrono::minutes(10));
}

TEST(ConfigLoad, FileValuesAreKeptWithLenientTypesAndAnyKeyCase) {
  Config c = mustLoad(
      "Server_Endpoint: \"  https://coord.example/pool-api \"\n"
      "WORKER_ID: 12345\n"
      "gpu_model: RTX 4090\n"
      "vram_mb: \"8192\"\n"
      "driver: 551.86\n"
      "poll_interval_sec: \"7\"\n"
      "heartbeat_interval_sec: 45\n"
      "agent_name: Rig 1\n"
      "TimeShare: {Slot_Minutes: 3, owner_cmd: game.exe}\n"
      "FAH: {Enabled: \"false\", Team_ID: 42, data_dir: /data/fah}\n"
      "Mining: {Enabled: off, data_dir: /data/miner, pool: \"pool.example.net:4444\"}\n");
  EXPECT_EQ(c.ServerEndpoint, "https://coord.example/pool-api");
  EXPECT_EQ(c.WorkerID, "12345");
  EXPECT_EQ(c.GPUModel, "RTX 4090");
  EXPECT_EQ(c.VRAMMB, 8192);
  EXPECT_EQ(c.Driver, "551.86");
  EXPECT_EQ(c.PollInterval(), std::chrono::seconds(7));
  EXPECT_EQ(c.HeartbeatInterval(), std::chrono::seconds(45));
  EXPECT_EQ(c.AgentName, "Rig 1");
  EXPECT_EQ(c.SlotDuration(), std::chrono::minutes(3));
  EXPECT_EQ(c.TimeShare.OwnerCmd, "game.exe");
  EXPECT_FALSE(c.FAH.Enabled);
  EXPECT_EQ(c.FAH.TeamID, 42);
  EXPECT_EQ(c.FAH.DataDir, "/data/fah");
  EXPECT_FALSE(c.Mining.Enabled);
  EXPECT_EQ(c.Mining.DataDir, "/data/miner");
  EXPECT_EQ(c.Mining.Pool, "pool.example.net:4444");
}

TEST(ConfigLoad, ValuesNotAboveZeroGetTheirDefaults) {
  Config c = mustLoad("poll_interval_sec: -1\nheartbeat_interval_sec: 0\ntimeshare: {slot_minutes: 0}\n"
                      "agent_name: \"\"\nwork_dir: \"\"\n");
  EXPECT_EQ(c.PollIntervalSec, 5);
  EXPECT_EQ(c.HeartbeatIntervalSec, 30);
  EXPECT_EQ(c.TimeShare.SlotMinutes, 10);
  EXPECT_EQ(c.AgentName, "ZENT GPU Worker");
  EXPECT_EQ(c.WorkDir, "./work");
}

TEST(ConfigLoad, PresenceDecidesBooleansAndTheTeam) {
  struct Case {
    const char* name;
    const char* yaml;
    Env env;
    bool autostart, fah, mining;
    int64_t team;
  } cases[] = {
      {"file says false", "autostart: false\nfah: {enabled: false, team_id: 0}\nmining: {enabled: false}\n", {},
       false, false, false, 0},
      {"no value is like missing", "autostart:\nfah: {enabled: ~, team_id:}\nmining: {enabled: }\n", {}, true,
       true, true, DefaultFAHTeamID},
      {"variables win", "autostart: false\nfah: {enabled: false}\nmining: {enabled: false}\n",
       {{"ZENT_AUTOSTART", "  Yes "}, {"FAH_ENABLED", "n"}, {"ZENT_MINING_ENABLED", "1"}, {"FAH_TEAM_ID", " -7 "}},
       true, true, true, -7},
      {"false words", "",
       {{"ZENT_AUTOSTART", "OFF"}, {"FAH_ENABLED", "No"}, {"ZENT_MINING_ENABLED", "0"}, {"FAH_TEAM_ID", "+12"}},
       false, false, false, 12},
      {"blank variables leave the file", "autostart: false\nfah: {enabled: true}\nmining: {enabled: false}\n",
       {{"ZENT_AUTOSTART", "   "}, {"FAH_ENABLED", ""}, {"ZENT_MINING_ENABLED", "\t"}, {"FAH_TEAM_ID", " "}},
       false, true, false, DefaultFAHTeamID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = mustLoad(c.yaml, c.env);
    EXPECT_EQ(got.Autostart, c.autostart);
    EXPECT_EQ(got.FAH.Enabled, c.fah);
    EXPECT_EQ(got.Mining.Enabled, c.mining);
    EXPECT_EQ(got.FAH.TeamID, c.team);
  }
}

TEST(ConfigLoad, Endpoints) {
  // The start-up code's choice replaces the file's; blanks are trimmed away.
  auto c = load("server_endpoint: https://file.example/pool-api\n", {}, " https://flag.example/pool-api ");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ServerEndpoint, "https://flag.example/pool-api");
  c = load("", {}, "   ");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ServerEndpoint, kDefaultServerEndpoint);

  Config r = mustLoad("rpc_endpoint: https://file.example/rpc/0\n");
  EXPECT_EQ(r.RPCEndpoint, "https://file.example/rpc/0");
  r = mustLoad("rpc_endpoint: https://file.example/rpc/0\n", {{"ZENT_RPC_ENDPOINT", " https://env.example/rpc/0 "}});
  EXPECT_EQ(r.RPCEndpoint, "https://env.example/rpc/0");
  r = mustLoad("", {{"ZENT_RPC_ENDPOINT", "  "}});
  EXPECT_EQ(r.RPCEndpoint, kDefaultRPCEndpoint);
}

// Only an http(s) address with a host is a coordinator: anything else would
// start and then fail every request as "unreachable".
TEST(ConfigLoad, EndpointMustBeAnHTTPAddress) {
  for (const char* good : {"http://127.0.0.1:8080", "HTTPS://Api.Example/pool-api", "https://[::1]:9/x?y#z",
                           "http://coordinator_1.lan"}) {
    auto c = load("", {}, good);
    ASSERT_TRUE(c.has_value()) << good << ": " << c.error().Message();
    EXPECT_EQ(c->ServerEndpoint, good);
  }
  for (const char* bad : {"ftp://api.example/pool-api", "api.example/pool-api", "https://", "http:///path",
                          "https://host name/", "https://api.example/pool api", "garbage", "http//x.example",
                          "https://:443/", "https://user@api.example/"}) {
    SCOPED_TRACE(bad);
    auto c = load("", {}, bad);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(),
              fmt::format("server_endpoint {}: want an http:// or https:// URL with a host, such as {}",
                          Quote(bad), kDefaultServerEndpoint));
  }
  // From the file too, when nothing overrides it.
  auto fromFile = load("server_endpoint: ftp://x\n");
  ASSERT_FALSE(fromFile.has_value());
  EXPECT_TRUE(fromFile.error().Message().starts_with("server_endpoint \"ftp://x\": want")) << fromFile.error().Message();
}

TEST(ConfigLoad, DataDirectoriesFollowTheWorkDirectory) {
  Config c = mustLoad("work_dir: D:\\gpu\n");
  EXPECT_EQ(c.WorkDir, "D:\\gpu");
  EXPECT_EQ(c.FAH.DataDir, "D:\\gpu" + kSep + "fah");
  EXPECT_EQ(c.Mining.DataDir, "D:\\gpu" + kSep + "zent-miner");

  c = mustLoad("work_dir: /srv/zent/./w/\nfah: {data_dir: /elsewhere/fah}\n");
  EXPECT_EQ(c.FAH.DataDir, "/elsewhere/fah");
  EXPECT_EQ(c.Mining.DataDir, "/srv/zent/w" + kSep + "zent-miner");
}

TEST(ConfigLoad, PoolFromFileAndEnvironment) {
  struct Case {
    const char* yaml;
    Env env;
    const char* want;
  } cases[] = {
      {"mining: {pool: LOCAL}\n", {}, ""},
      {"mining: {pool: \"\"}\n", {}, "pool.zent.network:3333"},
      {"mining: {pool: \"stratum+tcp://Pool.Example.com:3333/\"}\n", {}, "Pool.Example.com:3333"},
      {"mining: {pool: a.example:1}\n", {{"ZENT_MINING_POOL", " solo "}}, ""},
      {"mining: {pool: a.example:1}\n", {{"ZENT_MINING_POOL", "  "}}, "a.example:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(mustLoad(c.yaml, c.env).Mining.Pool, c.want);
  }
}

TEST(ConfigLoad, UpdateModeFromFileAndEnvironment) {
  struct Case {
    const char* yaml;
    Env env;
    UpdateMode want;
  } cases[] = {
      {"", {}, UpdateMode::Notify},
      {"update: AUTO\n", {}, UpdateMode::Auto},
      {"update: \" off \"\n", {}, UpdateMode::Off},
      {"update: auto\n", {{"ZENT_UPDATE", "notify"}}, UpdateMode::Notify},
      {"update: off\n", {{"ZENT_UPDATE", "  "}}, UpdateMode::Off},
      {"", {{"ZENT_UPDATE", "Auto"}}, UpdateMode::Auto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(mustLoad(c.yaml, c.env).Update, c.want);
  }
}

// Metrics stay off unless the file or the environment names an address.
TEST(ConfigLoad, MetricsListenFromFileAndEnvironment) {
  struct Case {
    const char* yaml;
    Env env;
    const char* want;
  } cases[] = {
      {"", {}, ""},
      {"metrics: {listen: 127.0.0.1:9835}\n", {}, "127.0.0.1:9835"},
      {"metrics: {listen: \" :9835 \"}\n", {}, ":9835"},
      {"metrics: {listen: 127.0.0.1:9835}\n", {{"ZENT_METRICS_LISTEN", "0.0.0.0:9100"}}, "0.0.0.0:9100"},
      {"", {{"ZENT_METRICS_LISTEN", "9835"}}, "9835"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(mustLoad(c.yaml, c.env).Metrics.Listen, c.want);
  }
}

// Paid jobs are caged and bounded unless the owner says otherwise.
TEST(ConfigLoad, JobsFromFileAndEnvironment) {
  struct Case {
    const char* yaml;
    Env env;
    const char* sandbox;
    int64_t maxSeconds;
    std::vector<std::string> inputDirs;
  } cases[] = {
      {"", {}, "auto", 7200, {}},
      {"jobs: {sandbox: Required, max_seconds: 60, input_dirs: [/srv/models, /srv/scenes]}\n", {}, "Required", 60,
       {"/srv/models", "/srv/scenes"}},
      {"jobs: {max_seconds: 0}\n", {}, "auto", 7200, {}},
      {"jobs: {sandbox: required, max_seconds: 60}\n", {{"ZENT_JOBS_SANDBOX", "off"}, {"ZENT_JOBS_MAX_SECONDS", "90"}},
       "off", 90, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config got = mustLoad(c.yaml, c.env);
    EXPECT_EQ(got.Jobs.Sandbox, c.sandbox);
    EXPECT_EQ(got.Jobs.MaxSeconds, c.maxSeconds);
    EXPECT_EQ(got.Jobs.InputDirs, c.inputDirs);
  }
}

TEST(ConfigLoad, PublicGoodComesFromItsOwnLoader) {
  Config c = mustLoad("public_good: {enabled: false, providers: [fah, boinc]}\n",
                      {{"PUBLIC_GOOD_MODE", "Rotate"}, {"PUBLIC_GOOD_ROTATE_MINUTES", "15"}});
  EXPECT_FALSE(c.PublicGood.Enabled);
  EXPECT_EQ(c.PublicGood.Mode, "rotation");
  EXPECT_EQ(c.PublicGood.EveryMin, 15);
  EXPECT_EQ(c.PublicGood.IDs, std::vector<std::string>({"fah", "boinc"}));
}

TEST(ConfigLoad, DeploymentComesFromTheNetworkSection) {
  EXPECT_EQ(mustLoad("").Network.Mirrors, deploy::Builtin().Mirrors);
  Config c = mustLoad("network: {ca_file: /etc/zent/ca.pem, chain_id: 7}\n");
  EXPECT_EQ(c.Network.CAFile, "/etc/zent/ca.pem");
  EXPECT_EQ(c.Network.ChainID, 7);
}

TEST(ConfigLoad, Errors) {
  struct Case {
    const char* name;
    const char* yaml;
    Env env;
    std::optional<std::string> key;
    const char* want;
  } cases[] = {
      {"no key path", "", {}, std::nullopt, "private_key_path is required"},
      {"blank key path", "private_key_path: /file/key\n", {}, " \t", "private_key_path is required"},
      {"bad team variable", "", {{"FAH_TEAM_ID", "12x"}}, "/k",
       "FAH_TEAM_ID: strconv.ParseInt: parsing \"12x\": invalid syntax"},
      {"team out of range", "", {{"FAH_TEAM_ID", "99999999999999999999"}}, "/k",
       "FAH_TEAM_ID: strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"bad boolean word", "autostart: maybe\n", {}, "/k",
       "unmarshal config: cannot parse 'autostart' as bool: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"text for a number", "vram_mb: lots\n", {}, "/k",
       "unmarshal config: cannot parse 'vram_mb' as int: strconv.ParseInt: parsing \"lots\": invalid syntax"},
      {"list for a text", "worker_id: [a]\n", {}, "/k", "unmarshal config: 'worker_id' expected a single value, got a list"},
      {"value for a section", "timeshare: 5\n", {}, "/k",
       "unmarshal config: 'timeshare' expected a mapping, got a single value"},
      // Checked although the public-good loader reads these keys again.
      {"public-good boolean", "public_good: {enabled: sometimes}\n", {}, "/k",
       "unmarshal config: cannot parse 'public_good.enabled' as bool: strconv.ParseBool: parsing \"sometimes\": "
       "invalid syntax"},
      {"public-good mode", "public_good: {mode: {a: b}}\n", {}, "/k",
       "unmarshal config: 'public_good.mode' expected a single value, got a mapping"},
      {"every bad value is named", "fah: {team_id: x}\nmining: {enabled: [1]}\n", {}, "/k",
       "unmarshal config: cannot parse 'fah.team_id' as int: strconv.ParseInt: parsing \"x\": invalid syntax; "
       "'mining.enabled' expected a single value, got a list"},
      {"pool without port", "mining: {pool: \"https://pool.example.com/\"}\n", {}, "/k",
       "mining.pool \"pool.example.com\": want host:port: missing port"},
      {"pool from the environment", "", {{"ZENT_MINING_POOL", "pool_1.example:3333"}}, "/k",
       "mining.pool \"pool_1.example:3333\": want host:port: bad host"},
      {"unknown update mode", "update: sometimes\n", {}, "/k", "update \"sometimes\": want auto, notify or off"},
      {"unknown update mode from the environment", "update: auto\n", {{"ZENT_UPDATE", "yes"}}, "/k",
       "update \"yes\": want auto, notify or off"},
      {"unknown cage", "jobs: {sandbox: strict}\n", {}, "/k", "jobs.sandbox \"strict\": want auto, required or off"},
      {"time limit from the environment", "", {{"ZENT_JOBS_MAX_SECONDS", "2h"}}, "/k",
       "ZENT_JOBS_MAX_SECONDS: strconv.ParseInt: parsing \"2h\": invalid syntax"},
      {"relative input folder", "jobs: {input_dirs: [models]}\n", {}, "/k",
       "jobs.input_dirs \"models\": want an absolute folder"},
      {"misspelt deployment key", "network: {artifacts: {rigel: {linux: {sha265: x}}}}\n", {}, "/k",
       "network: unknown key \"network.artifacts.rigel.linux.sha265\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = load(c.yaml, c.env, std::nullopt, c.key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(NormalizePool, FormsAndErrors) {
  struct Case {
    const char* in;
    Result<std::string> want;
  } cases[] = {
      {"", std::string(kPublicPool)},
      {"  \t", std::string(kPublicPool)},
      {" Own ", ""},
      {"NODE", ""},
      {"local", ""},
      {"pool.example.com:3333", "pool.example.com:3333"},
      {"stratum+tcp://Pool.Example.com:3333//", "Pool.Example.com:3333"},
      // Only the first scheme goes.
      {"a://b://c.example:1", Fail(Error::New("mining.pool \"b://c.example:1\": want host:port: bad host"))},
      {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
      {"10.0.0.2:03333", "10.0.0.2:03333"},
      {"pool.example.com", Fail(Error::New("mining.pool \"pool.example.com\": want host:port: missing port"))},
      {":3333", Fail(Error::New("mining.pool \":3333\": want host:port: missing port"))},
      {"pool.example.com:", Fail(Error::New("mining.pool \"pool.example.com:\": want host:port: missing port"))},
      {"h.example:0", Fail(Error::New("mining.pool \"h.example:0\": want host:port: bad port"))},
      {"h.example:70000", Fail(Error::New("mining.pool \"h.example:70000\": want host:port: bad port"))},
      {"h.example:+80", Fail(Error::New("mining.pool \"h.example:+80\": want host:port: bad port"))},
      {"h.example:99999999999999999999", Fail(Error::New("mining.pool \"h.example:99999999999999999999\": want "
                                                         "host:port: bad port"))},
      {"my_pool:3333", Fail(Error::New("mining.pool \"my_pool:3333\": want host:port: bad host"))},
      {"pööl.example:3333", Fail(Error::New("mining.pool \"pööl.example:3333\": want host:port: bad host"))},
      {"a b:3333", Fail(Error::New("mining.pool \"a b:3333\": want host:port: bad host"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizePool(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

TEST(EnvBool, OnlyFourWordsAreFalse) {
  for (auto v : {"0", "no", "OFF", " False "}) EXPECT_FALSE(envBool(v)) << v;
  for (auto v : {"1", "n", "f", "nope", "disabled"}) EXPECT_TRUE(envBool(v)) << v;
}

TEST(ConfigDurations, HugeCountsDoNotOverflow) {
  Config c;
  c.PollIntervalSec = std::numeric_limits<int64_t>::max() / 2;
  EXPECT_EQ(c.PollInterval(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace zent::config
