#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <yaml-cpp/yaml.h>

#include "base/text.h"
#include "boot/boot.h"
#include "config/defaults.h"
#include "signer/signer.h"
#include "support/support.h"

namespace zent::boot {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// A key file for a fixed scalar, as an older version would have left it.
std::string keyText(char digit) { return std::string(64, digit) + "\n"; }

TEST(Parse, GoFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: success
    Options want;
  } cases[] = {
      {{}, "", {}},
      {{"-config", "/a/c.yaml"}, "", {.ConfigPath = "/a/c.yaml", .ConfigSet = true}},
      {{"--config=/a/c.yaml"}, "", {.ConfigPath = "/a/c.yaml", .ConfigSet = true}},
      {{"-server", "  https://x/pool-api "}, "", {.Server = "https://x/pool-api", .ServerSet = true}},
      {{"-server", " "}, "", {}},
      {{"-key=k.key", "-no-autostart"}, "", {.KeyPath = "k.key", .KeySet = true, .NoAutostart = true}},
      {{"-autostart=false", "--no-autostart=true"}, "", {.NoAutostart = true}},
      {{"-autostart", "-config", "c"}, "", {.ConfigPath = "c", .ConfigSet = true, .FromAutostart = true}},
      {{"-config", "c", "--"}, "", {.ConfigPath = "c", .ConfigSet = true}},
      {{"-version"}, "", {.Version = true}},
      {{"--version=false"}, "", {}},
      {{"-status"}, "", {.Status = true}},
      {{"--status", "-json"}, "", {.Status = true, .JSON = true}},
      {{"-retry"}, "", {.Retry = true}},
      // Words that are not flags are refused, not ignored: "stop" once
      // started a worker.
      {{"stop"}, "unexpected argument \"stop\": the worker takes flags only", {}},
      {{"stray", "-config", "c"}, "unexpected argument \"stray\": the worker takes flags only", {}},
      {{"-autostart", "stop"}, "unexpected argument \"stop\": the worker takes flags only", {}},
      {{"--", "-config", "c"}, "unexpected argument \"-config\": the worker takes flags only", {}},
      {{"-config=-key"}, "", {.ConfigPath = "-key", .ConfigSet = true}},
      {{"-x"}, "flag provided but not defined: -x", {}},
      {{"-config"}, "flag needs an argument: -config", {}},
      {{"-autostart=maybe"}, "invalid boolean value \"maybe\" for -autostart: parse error", {}},
      {{"---config"}, "bad flag syntax: ---config", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"-gpu", "1"}, "", {.GPU = "1", .GPUSet = true}},
      {{"--gpu= GPU-0a1b "}, "", {.GPU = "GPU-0a1b", .GPUSet = true}},
      {{"-gpu"}, "flag needs an argument: -gpu", {}},
      {{"-list-gpus"}, "", {.ListGPUs = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto got = Parse(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(Is(got.error(), ErrArguments), c.err.starts_with("unexpected argument"));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->ConfigPath, c.want.ConfigPath);
    EXPECT_EQ(got->ConfigSet, c.want.ConfigSet);
    EXPECT_EQ(got->Server, c.want.Server);
    EXPECT_EQ(got->ServerSet, c.want.ServerSet);
    EXPECT_EQ(got->KeyPath, c.want.KeyPath);
    EXPECT_EQ(got->KeySet, c.want.KeySet);
    EXPECT_EQ(got->NoAutostart, c.want.NoAutostart);
    EXPECT_EQ(got->FromAutostart, c.want.FromAutostart);
    EXPECT_EQ(got->Version, c.want.Version);
    EXPECT_EQ(got->GPU, c.want.GPU);
    EXPECT_EQ(got->GPUSet, c.want.GPUSet);
    EXPECT_EQ(got->ListGPUs, c.want.ListGPUs);
    // The entry's early look at the flags reads them alike.
    auto peeked = PeekFlags(c.args);
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(peeked->GPU, c.want.GPU);
    EXPECT_EQ(got->Status, c.want.Status);
    EXPECT_EQ(got->JSON, c.want.JSON);
    EXPECT_EQ(got->Retry, c.want.Retry);
  }
}

TEST(Parse, HelpIsItsOwnError) {
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    auto got = Parse({flag, "-x"});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrHelp)) << flag;
  }
  auto lines = Split(UsageText(), "\n");
  ASSERT_EQ(lines.size(), 23u);  // 22 lines, each ending in a line feed
  EXPECT_EQ(lines[0], "zent-gpu-worker");
  EXPECT_EQ(lines[3], "worker.key lives in %APPDATA%\\ZENT\\gpu-share (Windows) or ~/.config/ZENT/gpu-share,");
  EXPECT_EQ(lines[7], fmt::format("  -server url    coordinator URL (default {})", config::kDefaultServerEndpoint));
  EXPECT_EQ(lines[11], "  -version       print the version and exit");
  EXPECT_EQ(lines[12], "  -check-update  查看是否有新版本後結束 / print whether a new version is available and exit");
  EXPECT_EQ(lines[13], "  -gpu N|UUID    只用這張顯示卡，每張卡一個工作機 / serve this card only: one worker per card");
  EXPECT_EQ(lines[22], "");
  EXPECT_EQ(lines[15], "  -status        show the running worker's state and why; exit 3 when none runs");
  EXPECT_EQ(lines[17],
            "  -retry         ask the running worker to try its failed idle work again now; exit 3 when none runs");
  // The early look says nothing: the usage is written once, after the lock.
  testing::LogCapture cap;
  EXPECT_FALSE(PeekFlags({"-help"}).has_value());
  EXPECT_TRUE(cap.Lines().empty());
}

// Restart Manager starts the worker again with what it registered: the same
// worker (configuration, server, key, card), never a one-shot command, and
// not marked as a sign-in start.
TEST(RestartArgs, TheSameWorkerWithoutOneShotFlags) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {"a plain start", {}, {}},
      {"from the sign-in entry", {"-autostart"}, {}},
      {"every flag that makes the worker",
       {"--config=/etc/zent/config.yaml", "-server", "https://c.example", "-key", "/k/worker.key", "-gpu=1",
        "-no-autostart"},
       {"-config", "/etc/zent/config.yaml", "-server", "https://c.example", "-key", "/k/worker.key", "-gpu", "1",
        "-no-autostart"}},
      {"a relative configuration", {"-config", "sub/config.yaml"}, {"-config", cwd + "/sub/config.yaml"}},
      {"switched off flags stay off", {"-no-autostart=false", "-autostart=true"}, {}},
      {"one-shot flags", {"-json", "-version", "-check-update", "-list-gpus", "-gpu", "GPU-1a"}, {"-gpu", "GPU-1a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opt = Parse(c.args);
    ASSERT_TRUE(opt.has_value()) << opt.error().Message();
    EXPECT_EQ(RestartArgs(*opt), c.want);
    // What is registered reads back as the same worker.
    auto again = Parse(RestartArgs(*opt));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->GPU, opt->GPU);
    EXPECT_EQ(again->Server, opt->Server);
    EXPECT_FALSE(again->FromAutostart);
  }
}

TEST(YamlScalar, ReadsBackAsTheSameString) {
  const std::string values[] = {
      "https://api.example/pool-api", "", " lead", "trail ", "a: b", "#x", "x #y", "- x", "'q'", "\"dq\"",
      "yes", "no", "null", "~", "123", "1e3", "true", "C:\\Users\\a b\\worker.key", "line1\nline2", "tab\there",
      "礦工 金鑰", "{a}", "[b]", "*ref", "&anchor", "!tag", "%x", "@at", "`tick`", "a\\\"b", "\x01ctl",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    std::string scalar = detail::yamlScalar(v);
    EXPECT_EQ(scalar.find('\n'), std::string::npos);
    YAML::Node n = YAML::Load("k: " + scalar + "\n");
    EXPECT_EQ(n["k"].as<std::string>(), v);
  }
}

// Each test gets its own user configuration directory and working directory
// and clears every variable the start-up reads.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(tmp_ / "cwd");
    fs::current_path(tmp_ / "cwd");
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path identityKey() const { return tmp_ / "xdg" / "ZENT" / "gpu-share" / "worker.key"; }
  Options withConfig(const fs::path& p) const { return Options{.ConfigPath = p.string(), .ConfigSet = true}; }

  TempDir tmp_;
  fs::path old_cwd_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (tmp_ / "xdg").string()};
  ScopedEnv e1_{"ZENT_CONFIG", std::nullopt}, e2_{"ZENT_SERVER_ENDPOINT", std::nullopt},
      e3_{"ZENT_PRIVATE_KEY_PATH", std::nullopt}, e4_{"ZENT_AUTOSTART", std::nullopt},
      e5_{"ZENT_MINING_POOL", std::nullopt}, e6_{"FAH_TEAM_ID", std::nullopt};
};

TEST_F(PrepareTest, FirstStartWritesConfigAndKeyThenLaterStartsReuseThem) {
  fs::path cfgPath = tmp_ / "app" / "config.yaml";
  auto first = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->CreatedConfig);
  EXPECT_TRUE(first->CreatedKey);
  EXPECT_EQ(first->KeyPath, identityKey().string());
  EXPECT_EQ(first->ConfigPath, cfgPath.string());
  EXPECT_TRUE(first->MigratedFrom.empty());
  EXPECT_EQ(first->Config.PrivateKeyPath, identityKey().string());
  EXPECT_EQ(first->Config.ServerEndpoint, config::kDefaultServerEndpoint);

  std::string text = ReadFile(cfgPath);
  auto lines = Split(text, "\n");
  ASSERT_EQ(lines.size(), 15u) << text;
  EXPECT_EQ(lines[0], "# Created on first start. There is no signup step.");
  EXPECT_EQ(lines[3], fmt::format("server_endpoint: {}", config::kDefaultServerEndpoint));
  EXPECT_EQ(lines[4], "worker_id: \"\"");
  EXPECT_EQ(lines[5], "private_key_path: " + identityKey().string());
  EXPECT_EQ(lines[6], "work_dir: " + (tmp_ / "app" / "work").string());
  EXPECT_EQ(lines[7], "timeshare:");
  EXPECT_EQ(lines[8], "  log_path: " + (tmp_ / "app" / "timeshare.log").string());
  EXPECT_TRUE(lines[9].starts_with("# Folding@home team "));
  EXPECT_EQ(lines[10], "fah:");
  EXPECT_EQ(lines[11], fmt::format("  team_id: {}", config::DefaultFAHTeamID));
  EXPECT_EQ(lines[12], fmt::format("# Idle mining connects to the public ZENT pool ({}); no local node is needed.",
                                   config::kPublicPool));
  EXPECT_EQ(lines[13],
            "# To use another pool set  mining: {pool: host:port}  or  pool: local  for this PC's own node and stratum.");
  struct stat st{};
  ASSERT_EQ(::stat(cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(identityKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(identityKey().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(first->Config.WorkDir, (tmp_ / "app" / "work").string());

  std::string key = ReadFile(identityKey());
  auto second = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(second->CreatedConfig);
  EXPECT_FALSE(second->CreatedKey);
  EXPECT_EQ(second->KeyPath, identityKey().string());
  EXPECT_EQ(ReadFile(cfgPath), text);
  EXPECT_EQ(ReadFile(identityKey()), key);
}

TEST_F(PrepareTest, OlderKeyBesideConfigIsCopiedOnce) {
  fs::path cfgPath = tmp_ / "old" / "config.yaml";
  WriteFile(cfgPath, "worker_id: w1\n");
  WriteFile(tmp_ / "old" / "worker.key", keyText('7'));
  auto res = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->KeyPath, identityKey().string());
  EXPECT_EQ(res->MigratedFrom, (tmp_ / "old" / "worker.key").string());
  EXPECT_FALSE(res->CreatedKey);
  EXPECT_EQ(ReadFile(identityKey()), keyText('7'));
  EXPECT_EQ(ReadFile(tmp_ / "old" / "worker.key"), keyText('7'));
  struct stat st{};
  ASSERT_EQ(::stat(identityKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->MigratedFrom.empty());
  EXPECT_TRUE(again->IgnoredKey.empty());
}

TEST_F(PrepareTest, DifferentOlderKeyIsReportedAndLeftAlone) {
  WriteFile(identityKey(), keyText('1'));
  fs::path cfgPath = tmp_ / "old" / "config.yaml";
  WriteFile(cfgPath, "worker_id: w1\n");

  WriteFile(tmp_ / "old" / "worker.key", keyText('1') );  // a byte copy: nothing to say
  auto same = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->IgnoredKey.empty());

  fs::remove(tmp_ / "old" / "worker.key");
  WriteFile(tmp_ / "old" / "worker.key", "0X" + std::string(64, '1') + "\r\n");  // same key, other spelling
  auto spelled = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(spelled.has_value());
  EXPECT_TRUE(spelled->IgnoredKey.empty());

  fs::remove(tmp_ / "old" / "worker.key");
  WriteFile(tmp_ / "old" / "worker.key", keyText('2'));
  auto other = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->KeyPath, identityKey().string());
  EXPECT_EQ(other->IgnoredKey, (tmp_ / "old" / "worker.key").string());
  EXPECT_EQ(ReadFile(identityKey()), keyText('1'));
}

TEST_F(PrepareTest, ConfiguredKeyThatIsMissingStopsWithoutANewKey) {
  fs::path cfgPath = tmp_ / "c" / "config.yaml";
  fs::path missing = tmp_ / "keys" / "w.key";
  WriteFile(cfgPath, "private_key_path: " + missing.string() + "\n");
  auto res = Prepare(withConfig(cfgPath));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), fmt::format("private key {} does not exist; left existing config {} unchanged",
                                               missing.string(), cfgPath.string()));
  EXPECT_FALSE(fs::exists(identityKey()));
  EXPECT_FALSE(fs::exists(missing));

  WriteFile(missing, keyText('3'));
  auto present = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(present.has_value()) << present.error().Message();
  EXPECT_EQ(present->KeyPath, identityKey().string());
  EXPECT_EQ(present->MigratedFrom, missing.string());
  EXPECT_EQ(present->Config.PrivateKeyPath, identityKey().string());
}

TEST_F(PrepareTest, ConfigInsideTheIdentityDirectoryMigratesNothing) {
  fs::path cfgPath = identityKey().parent_path() / "config.yaml";
  WriteFile(identityKey(), keyText('4'));
  WriteFile(cfgPath, "worker_id: w\n");
  auto res = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->KeyPath, identityKey().string());
  EXPECT_TRUE(res->MigratedFrom.empty());
  EXPECT_TRUE(res->IgnoredKey.empty());
}

TEST_F(PrepareTest, ExplicitKeyIsCreatedWhereNamedAndRecorded) {
  fs::path keyPath = tmp_ / "k" / "w.key";
  WriteFile(tmp_ / "other" / "config.yaml.keep", "");
  WriteFile(tmp_ / "n" / "worker.key", keyText('5'));  // an older key nearby is not migrated
  Options opt = withConfig(tmp_ / "n" / "config.yaml");
  opt.KeyPath = keyPath.string();
  opt.KeySet = true;
  auto res = Prepare(opt);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_TRUE(res->CreatedKey);
  EXPECT_EQ(res->KeyPath, keyPath.string());
  EXPECT_TRUE(res->MigratedFrom.empty());
  EXPECT_TRUE(signer::Load(keyPath).has_value());
  EXPECT_NE(ReadFile(tmp_ / "n" / "config.yaml").find("private_key_path: " + keyPath.string() + "\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(identityKey()));

  // The environment names a key the same way.
  ScopedEnv env("ZENT_PRIVATE_KEY_PATH", "  " + keyPath.string() + " ");
  auto viaEnv = Prepare(withConfig(tmp_ / "n" / "config.yaml"));
  ASSERT_TRUE(viaEnv.has_value());
  EXPECT_FALSE(viaEnv->CreatedKey);
  EXPECT_EQ(viaEnv->KeyPath, keyPath.string());
}

TEST_F(PrepareTest, EndpointPrecedenceAndAutostartFlag) {
  fs::path cfgPath = tmp_ / "e" / "config.yaml";
  WriteFile(cfgPath, "server_endpoint: ' https://file.example/pool-api '\nautostart: true\n");
  WriteFile(identityKey(), keyText('6'));
  auto fromFile = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(fromFile.has_value());
  EXPECT_EQ(fromFile->Config.ServerEndpoint, "https://file.example/pool-api");
  EXPECT_TRUE(fromFile->Config.Autostart);

  ScopedEnv env("ZENT_SERVER_ENDPOINT", " https://env.example/pool-api ");
  Options blankServer = withConfig(cfgPath);
  auto parsed = Parse({"-server", " ", "-no-autostart"});
  ASSERT_TRUE(parsed.has_value());
  blankServer.Server = parsed->Server;
  blankServer.ServerSet = parsed->ServerSet;
  blankServer.NoAutostart = parsed->NoAutostart;
  auto fromEnv = Prepare(blankServer);
  ASSERT_TRUE(fromEnv.has_value());
  EXPECT_EQ(fromEnv->Config.ServerEndpoint, "https://env.example/pool-api");
  EXPECT_FALSE(fromEnv->Config.Autostart);

  Options flag = withConfig(cfgPath);
  flag.Server = "https://flag.example/pool-api";
  flag.ServerSet = true;
  auto fromFlag = Prepare(flag);
  ASSERT_TRUE(fromFlag.has_value());
  EXPECT_EQ(fromFlag->Config.ServerEndpoint, "https://flag.example/pool-api");
}

TEST_F(PrepareTest, ConfigInWorkingDirectoryIsFoundAndEnvironmentPathWins) {
  WriteFile(identityKey(), keyText('8'));
  WriteFile(tmp_ / "cwd" / "config.yaml", "worker_id: from-cwd\n");
  auto res = Prepare(Options{});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->ConfigPath, (tmp_ / "cwd" / "config.yaml").string());
  EXPECT_EQ(res->Config.WorkerID, "from-cwd");

  WriteFile(tmp_ / "env" / "config.yaml", "worker_id: from-env\n");
  ScopedEnv env("ZENT_CONFIG", (tmp_ / "env" / "config.yaml").string());
  auto viaEnv = Prepare(Options{});
  ASSERT_TRUE(viaEnv.has_value());
  EXPECT_EQ(viaEnv->Config.WorkerID, "from-env");
}

// A worker for one card keeps everything in the card's own folders: the
// plain worker's key stays its own, and the working folder's config.yaml
// (which every card's worker would find) is not read.
TEST_F(PrepareTest, ACardsWorkerHasItsOwnFoldersAndKey) {
  WriteFile(identityKey(), keyText('3'));
  WriteFile(tmp_ / "cwd" / "config.yaml", "worker_id: shared\nprivate_key_path: " + identityKey().string() + "\n");
  const fs::path cardConfig = tmp_ / "xdg" / "zent-gpu-worker" / "gpu-GPU-1111" / "config.yaml";
  const fs::path cardKey = tmp_ / "xdg" / "ZENT" / "gpu-share" / "gpu-GPU-1111" / "worker.key";
  auto first = Prepare(Options{.CardFolder = "gpu-GPU-1111"});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->ConfigPath, cardConfig.string());
  EXPECT_EQ(first->KeyPath, cardKey.string());
  EXPECT_TRUE(first->CreatedKey);
  EXPECT_TRUE(first->MigratedFrom.empty());
  EXPECT_NE(first->Config.WorkerID, "shared");
  EXPECT_EQ(first->Config.WorkDir, (cardConfig.parent_path() / "work").string());
  auto plain = signer::Load(identityKey()), card = signer::Load(cardKey);
  ASSERT_TRUE(plain && card);
  EXPECT_NE(plain->Address(), card->Address());

  auto again = Prepare(Options{.CardFolder = "gpu-GPU-1111"});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->CreatedKey);
  EXPECT_EQ(again->KeyPath, cardKey.string());
  // The plain worker is as it was.
  auto before = Prepare(Options{});
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->KeyPath, identityKey().string());
  EXPECT_EQ(before->Config.WorkerID, "shared");
}

TEST_F(PrepareTest, TheWantedCardComesFromTheFlagTheEnvironmentOrConfig) {
  const fs::path cfg = tmp_ / "cwd" / "config.yaml";
  struct Case {
    const char* name;
    Options opt;
    std::optional<std::string> env;
    std::string file;  // the working folder's config.yaml; empty: none
    std::string want, fromConfig;
    std::string err;
  } cases[] = {
      {"nothing chosen", {}, std::nullopt, "", "", "", ""},
      {"flag wins", {.GPU = "1", .GPUSet = true}, "0", "gpu:\n  card: 2\n", "1", "", ""},
      {"then the environment", {}, " GPU-ab ", "gpu:\n  card: 2\n", "GPU-ab", "", ""},
      {"then config.yaml", {}, std::nullopt, "GPU: {Card: 2}\n", "2", cfg.string(), ""},
      {"config.yaml without a card", {}, std::nullopt, "worker_id: w\n", "", "", ""},
      {"a card that is no scalar", {}, std::nullopt, "gpu:\n  card: [1]\n", "", "", "load config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cfg);
    if (!c.file.empty()) WriteFile(cfg, c.file);
    ScopedEnv env("ZENT_GPU", c.env);
    std::string fromConfig = "stale";
    auto got = WantedCard(c.opt, &fromConfig);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(fromConfig, c.fromConfig);
  }
  // A FIFO is not read here (the stop signals are not handled yet, and its
  // read would block): it names no card.
  fs::remove(cfg);
  ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);
  auto fifo = WantedCard(Options{}, nullptr);
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(*fifo, "");
  fs::remove(cfg);
  // Looking wrote nothing.
  EXPECT_FALSE(fs::exists(tmp_ / "xdg"));
}

TEST_F(PrepareTest, BadInputStopsWithTheRightError) {
  WriteFile(identityKey(), keyText('9'));
  struct Case {
    std::string file;
    std::string wantPrefix;
  } cases[] = {
      {"server_endpoint: [unclosed\n", "parse config: "},
      {"private_key_path: {a: 1}\n", "parse config: "},
      {"mining: {pool: nohost}\n", "mining.pool \"nohost\": want host:port: missing port"},
      {"autostart: perhaps\n", "unmarshal config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path cfgPath = tmp_ / "bad" / "config.yaml";
    WriteFile(cfgPath, c.file);
    auto res = Prepare(withConfig(cfgPath));
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Message().starts_with(c.wantPrefix)) << res.error().Message();
  }
  fs::create_directories(tmp_ / "dir.yaml");
  auto dir = Prepare(withConfig(tmp_ / "dir.yaml"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), (tmp_ / "dir.yaml").string() + " is a directory");
}

// One letter-case rule for the whole file: the two keys read before the
// rest are found in any case too, like every other key.
TEST_F(PrepareTest, KeysReadBeforeTheRestIgnoreLetterCaseToo) {
  fs::path cfgPath = tmp_ / "case" / "config.yaml";
  fs::path oldKey = tmp_ / "keys" / "mine.key";
  WriteFile(oldKey, keyText('5'));
  WriteFile(cfgPath, "Server_Endpoint: https://mixed.example/pool-api\nPRIVATE_KEY_PATH: " + oldKey.string() + "\n");
  auto res = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Config.ServerEndpoint, "https://mixed.example/pool-api");
  EXPECT_EQ(res->MigratedFrom, oldKey.string()) << "the configured key was not the one used";
  EXPECT_FALSE(res->CreatedKey);
  EXPECT_EQ(ReadFile(identityKey()), keyText('5'));

  // A configured key that does not exist stops the start, whatever the case.
  WriteFile(cfgPath, "Private_Key_Path: " + (tmp_ / "missing.key").string() + "\n");
  fs::remove(identityKey());
  auto missing = Prepare(withConfig(cfgPath));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("does not exist; left existing config"), std::string::npos)
      << missing.error().Message();
}

// Unknown keys are kept (the start goes on) but reported by their full path,
// as written, at every depth; a setting an environment variable overrides is
// still a known key.
TEST_F(PrepareTest, UnknownKeysAreReportedAtEveryDepth) {
  WriteFile(identityKey(), keyText('4'));
  ScopedEnv providers("PUBLIC_GOOD_PROVIDERS", "fah");
  fs::path cfgPath = tmp_ / "typo" / "config.yaml";
  WriteFile(cfgPath,
            "server_endpointt: https://typo.example\nWorker_ID: w\ntimeshare: {slot_minute: 3, extra: 1}\n"
            "FAH: {team_id: 1, teamid: 5}\nbogus: {a: 1}\npublic_good: {providers: [zent-mining]}\n"
            "network: {earnings_url: https://earn.example/}\ngpu: {card: GPU-ab, cards: 2}\n");
  auto res = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Config.WorkerID, "w");
  EXPECT_EQ(res->Config.GPUCard, "GPU-ab");
  EXPECT_EQ(res->Config.ServerEndpoint, config::kDefaultServerEndpoint);
  EXPECT_EQ(res->UnknownKeys, (std::vector<std::string>{"server_endpointt", "timeshare.slot_minute", "timeshare.extra",
                                                        "FAH.teamid", "bogus", "gpu.cards"}));
}

// A key found at an older place that cannot be copied into the identity
// folder is used where it is, and the reason is kept for the log.
TEST_F(PrepareTest, AKeyThatCannotBeMigratedIsUsedInPlaceWithTheReason) {
  fs::path idDir = identityKey().parent_path();
  WriteFile(idDir, "a file where the identity folder belongs");
  fs::path cfgPath = tmp_ / "old" / "config.yaml";
  WriteFile(cfgPath, "worker_id: w1\n");
  WriteFile(tmp_ / "old" / "worker.key", keyText('3'));
  auto res = Prepare(withConfig(cfgPath));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->KeyPath, (tmp_ / "old" / "worker.key").string());
  EXPECT_TRUE(res->MigratedFrom.empty());
  EXPECT_EQ(res->MigrationError, "mkdir " + idDir.string() + ": not a directory");
}

// A config or key path that names a device, a FIFO or a huge file is
// refused (a huge one after a few MiB, a key after 1 KiB) instead of being
// read until memory runs out or waited on for ever.
TEST_F(PrepareTest, OversizedFilesAreRefused) {
  WriteFile(identityKey(), keyText('2'));
  auto dev = Prepare(withConfig("/dev/zero"));
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().Message(), "read /dev/zero: not a regular file");
  // A FIFO in its place is refused at once: its open would wait for a
  // writer, and the start with it.
  fs::path fifo = tmp_ / "fifo" / "config.yaml";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = Prepare(withConfig(fifo));
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().Message(), "read " + fifo.string() + ": not a regular file");

  fs::path big = tmp_ / "big" / "config.yaml";
  WriteFile(big, "worker_id: w\n# " + std::string(5 << 20, 'x') + "\n");
  auto huge = Prepare(withConfig(big));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "read " + big.string() + ": larger than 4194304 bytes");
}

TEST_F(PrepareTest, RegistrationIsReplacedWhole) {
  fs::path keyPath = tmp_ / "id" / "worker.key";
  fs::create_directories(keyPath.parent_path());
  Registration r{.Address = "0xAbC", .WorkerID = "w<1>&", .ServerEndpoint = "https://x/pool-api",
                 .Version = "1.2.5", .RegisteredAt = "2026-10-07T13:59:47Z"};
  ASSERT_FALSE(SaveRegistration(keyPath.string(), r));
  EXPECT_EQ(ReadFile(keyPath.parent_path() / "registration.json"),
            "{\n  \"address\": \"0xAbC\",\n  \"worker_id\": \"w\\u003c1\\u003e\\u0026\",\n"
            "  \"server_endpoint\": \"https://x/pool-api\",\n  \"version\": \"1.2.5\",\n"
            "  \"registered_at\": \"2026-10-07T13:59:47Z\"\n}\n");
  r.WorkerID = "w2";
  r.RegisteredAt.clear();
  ASSERT_FALSE(SaveRegistration(keyPath.string(), r));
  std::string second = ReadFile(keyPath.parent_path() / "registration.json");
  EXPECT_NE(second.find("\"worker_id\": \"w2\""), std::string::npos);
  EXPECT_EQ(second.find("w\\u003c1"), std::string::npos);
  auto at = second.find("\"registered_at\": \"");
  ASSERT_NE(at, std::string::npos);
  std::string stamp = second.substr(at + 18, 20);
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp[19], 'Z');
  EXPECT_FALSE(fs::exists(keyPath.parent_path() / "registration.json.tmp"));
}

}  // namespace
}  // namespace zent::boot
