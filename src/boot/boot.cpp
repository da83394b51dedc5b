#include "boot/boot.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "config/defaults.h"
#include "configstore/store.h"
#include "securefile/securefile.h"
#include "signer/signer.h"

namespace zent::boot {

namespace fs = std::filesystem;

namespace detail {

std::string clean(const fs::path& p) {
  std::string s = PathToUTF8(p.lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') &&
         !(s.size() == 3 && s[1] == ':')) {
    s.pop_back();
  }
  return s.empty() ? "." : s;
}


namespace {

// A configuration file is a few hundred bytes. The cap keeps a path that
// names a device or a huge file from eating memory before start-up can
// even say what is wrong.
constexpr int64_t kMaxConfigBytes = 4 << 20;

zent::Result<std::string> readConfigText(const std::string& path) { return ReadFileLimited(PathFromUTF8(path), kMaxConfigBytes); }

std::string envTrim(const char* name) {
  auto v = zent::LookupEnv(name);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

}  // namespace

zent::Result<std::string> absPath(std::string_view p) {
  std::string trimmed(TrimSpace(p));
  if (trimmed.empty()) return Fail(Error::New("path is empty"));
  std::error_code ec;
  fs::path abs = fs::absolute(PathFromUTF8(trimmed), ec);
  if (ec) return Fail(Errorf("abs {}: {}", trimmed, ec.message()));
  return clean(abs);
}

zent::Result<bool> fileExists(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(PathFromUTF8(path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return Fail(Errorf("stat {}: {}", path, ec.message()));
  }
  if (st.type() == fs::file_type::not_found) return false;
  if (st.type() == fs::file_type::directory) return Fail(Errorf("{} is a directory", path));
  return true;
}

zent::Result<std::string> appDir() {
  auto base = userConfigDir();
  if (!base) return Fail(base.error());
  return clean(PathFromUTF8(*base) / "zent-gpu-worker");
}

namespace {

zent::Result<std::optional<std::string>> someAbsPath(std::string_view p) {
  auto abs = absPath(p);
  if (!abs) return Fail(abs.error());
  return std::optional<std::string>(std::move(*abs));
}

// The card's own configuration folder below the usual one.
zent::Result<std::string> cardAppDir(const std::string& cardFolder) {
  auto app = appDir();
  if (!app) return Fail(app.error());
  return clean(PathFromUTF8(*app) / PathFromUTF8(cardFolder));
}

}  // namespace

zent::Result<std::optional<std::string>> findConfigPath(const Options& opt) {
  if (opt.ConfigSet) return someAbsPath(opt.ConfigPath);
  if (std::string env = envTrim("ZENT_CONFIG"); !env.empty()) return someAbsPath(env);

  std::vector<std::string> candidates;
  if (!opt.CardFolder.empty()) {
    // A card's worker never reads the working or program folder's
    // config.yaml: every card's worker would find the same one, and with it
    // the same key.
    auto dir = cardAppDir(opt.CardFolder);
    if (!dir) return Fail(dir.error());
    candidates.push_back(clean(PathFromUTF8(*dir) / "config.yaml"));
  } else {
    auto cwd = absPath("config.yaml");
    if (!cwd) return Fail(cwd.error());
    candidates.push_back(*cwd);
    if (auto exeDir = stableExeDir()) candidates.push_back(clean(PathFromUTF8(*exeDir) / "config.yaml"));
    if (auto app = appDir()) candidates.push_back(clean(PathFromUTF8(*app) / "config.yaml"));
  }
  for (const auto& candidate : candidates) {
    auto found = fileExists(candidate);
    if (!found) return Fail(found.error());
    if (*found) return std::optional<std::string>(candidate);
  }
  return std::optional<std::string>();
}

zent::Result<std::string> resolveConfigPath(const Options& opt) {
  auto found = findConfigPath(opt);
  if (!found) return Fail(found.error());
  if (*found) return **found;

  auto app = opt.CardFolder.empty() ? appDir() : cardAppDir(opt.CardFolder);
  if (opt.CardFolder.empty()) {
    std::optional<std::string> exeDir = stableExeDir();
    if (exeDir && writable(*exeDir)) return clean(PathFromUTF8(*exeDir) / "config.yaml");
  }
  if (!app) return Fail(app.error());
  if (Error err = MkdirAll(PathFromUTF8(*app), fs::perms::owner_all)) return Fail(err);
  return clean(PathFromUTF8(*app) / "config.yaml");
}

std::string pickEndpoint(const std::string& fileEndpoint, bool configExists, const Options& opt) {
  if (opt.ServerSet) return std::string(TrimSpace(opt.Server));
  if (std::string env = envTrim("ZENT_SERVER_ENDPOINT"); !env.empty()) return env;
  if (configExists) {
    std::string f(TrimSpace(fileEndpoint));
    if (!f.empty()) return f;
  }
  return std::string(config::kDefaultServerEndpoint);
}

zent::Result<std::string> pickKeyPath(const Options& opt) {
  if (opt.KeySet) return absPath(opt.KeyPath);
  return absPath(zent::LookupEnv("ZENT_PRIVATE_KEY_PATH").value_or(""));
}

zent::Result<FileConfig> readFileConfig(const std::string& path) {
  auto exists = fileExists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return FileConfig{};
  auto text = readConfigText(path);
  if (!text) return Fail(text.error());
  // The same store, and so the same letter-case rule, as every other key:
  // "Server_Endpoint:" is server_endpoint here too.
  auto store = config::Store::Parse(*text);
  if (!store) return Fail(Wrapf(store.error(), "parse config: {}", store.error()));
  FileConfig out;
  out.exists = true;
  auto field = [&](const char* key, std::string& dest) -> Error {
    auto v = store->String(key);
    if (!v) return Wrapf(v.error(), "parse config: {}", v.error());
    if (*v) dest = std::string(TrimSpace(**v));
    return {};
  };
  if (Error e = field("server_endpoint", out.endpoint)) return Fail(e);
  if (Error e = field("private_key_path", out.keyPath)) return Fail(e);
  return out;
}

std::string yamlScalar(const std::string& s) {
  auto readsBack = [&](const std::string& scalar) {
    try {
      YAML::Node n = YAML::Load("k: " + scalar + "\n");
      return n.IsMap() && n["k"].IsScalar() && n["k"].Scalar() == s;
    } catch (const YAML::Exception&) {
      return false;
    }
  };
  try {
    YAML::Emitter plain;
    plain << s;
    std::string out = plain.c_str();
    if (out.find('\n') == std::string::npos && readsBack(out)) return out;
    YAML::Emitter quoted;
    quoted << YAML::DoubleQuoted << s;
    out = quoted.c_str();
    if (out.find('\n') == std::string::npos && readsBack(out)) return out;
  } catch (const YAML::Exception&) {
  }
  return Quote(s);
}

Error writeConfig(const std::string& path, const std::string& endpoint, const std::string& keyPath) {
  fs::path dir = PathFromUTF8(path).parent_path();
  std::string text;
  auto line = [&](std::string_view l) {
    text.append(l);
    text.push_back('\n');
  };
  line("# Created on first start. There is no signup step.");
  line("# Later starts reuse private_key_path and do not replace that file.");
  line("# -server, -key, -config and ZENT_SERVER_ENDPOINT, ZENT_PRIVATE_KEY_PATH, ZENT_CONFIG override these values.");
  line("server_endpoint: " + yamlScalar(endpoint));
  line("worker_id: \"\"");
  line("private_key_path: " + yamlScalar(keyPath));
  line("work_dir: " + yamlScalar(clean(dir / "work")));
  line("timeshare:");
  line("  log_path: " + yamlScalar(clean(dir / "timeshare.log")));
  line(fmt::format("# Folding@home team {} is {}; its statistics: https://stats.foldingathome.org/team/{}",
                   config::DefaultFAHTeamID, config::kFAHTeamComment, config::DefaultFAHTeamID));
  line("fah:");
  line(fmt::format("  team_id: {}", config::DefaultFAHTeamID));
  line(fmt::format("# Idle mining connects to the public ZENT pool ({}); no local node is needed.",
                   config::kPublicPool));
  line("# To use another pool set  mining: {pool: host:port}  or  pool: local  for this PC's own node and stratum.");
  return securefile::WritePublic(PathFromUTF8(path), text);
}

}  // namespace detail

using namespace detail;

zent::Result<Result> Prepare(const Options& opt) {
  auto configPath = resolveConfigPath(opt);
  if (!configPath) return Fail(configPath.error());
  auto file = readFileConfig(*configPath);
  if (!file) return Fail(file.error());
  std::string endpoint = pickEndpoint(file->endpoint, file->exists, opt);
  // Before anything is created: a first start must not write an address it
  // refuses into the new config.yaml, where it would stop every later start.
  if (!endpoint.empty()) {
    if (Error err = config::CheckEndpoint(endpoint)) return Fail(err);
  }

  Result res;
  res.ConfigPath = *configPath;
  bool explicitKey = opt.KeySet || !envTrim("ZENT_PRIVATE_KEY_PATH").empty();
  if (explicitKey) {
    auto keyPath = pickKeyPath(opt);
    if (!keyPath) return Fail(keyPath.error());
    res.KeyPath = *keyPath;
    auto exists = fileExists(res.KeyPath);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      if (Error err = signer::SaveNew(PathFromUTF8(res.KeyPath))) return Fail(err);
      res.CreatedKey = true;
    }
  } else {
    auto id = pickIdentity(*configPath, file->keyPath, file->exists, opt.CardFolder);
    if (!id) return Fail(id.error());
    res.KeyPath = id->KeyPath;
    res.MigratedFrom = id->MigratedFrom;
    res.MigrationError = id->MigrationError;
    res.IgnoredKey = id->Ignored;
    if (id->Create) {
      if (Error err = signer::SaveNew(PathFromUTF8(res.KeyPath))) return Fail(err);
      res.CreatedKey = true;
    }
  }

  if (!file->exists) {
    if (Error err = MkdirAll(PathFromUTF8(*configPath).parent_path(), fs::perms::owner_all)) return Fail(err);
    if (Error err = writeConfig(*configPath, endpoint, res.KeyPath)) return Fail(err);
  }

  auto text = readConfigText(*configPath);
  if (!text) return Fail(Wrapf(text.error(), "load config: {}", text.error()));
  auto store = config::Store::Parse(*text);
  if (!store) return Fail(Wrapf(store.error(), "load config: {}", store.error()));
  store->Set("server_endpoint", endpoint);
  store->Set("private_key_path", res.KeyPath);
  auto cfg = config::Load(*store);
  if (!cfg) return Fail(cfg.error());
  if (opt.NoAutostart) cfg->Autostart = false;
  res.Config = std::move(*cfg);
  res.UnknownKeys = store->Unread();
  res.CreatedConfig = !file->exists;
  return res;
}

Error SaveRegistration(const std::string& keyPath, Registration r) {
  if (r.RegisteredAt.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtimeUTC(now, tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    r.RegisteredAt = buf;
  }
  // The members stay in the record's order, unlike request bodies.
  std::string body = "{\n";
  const std::pair<const char*, const std::string*> members[] = {
      {"address", &r.Address},     {"worker_id", &r.WorkerID}, {"server_endpoint", &r.ServerEndpoint},
      {"version", &r.Version},     {"registered_at", &r.RegisteredAt},
  };
  for (size_t i = 0; i < std::size(members); ++i) {
    body += "  ";
    AppendJSONString(body, members[i].first);
    body += ": ";
    AppendJSONString(body, *members[i].second);
    body += i + 1 < std::size(members) ? ",\n" : "\n";
  }
  body += "}\n";

  // A crash leaves the old record or the new one, never an empty file.
  WriteOptions owner;
  owner.mode = fs::perms(0600);
  return WriteFileAtomically(PathFromUTF8(keyPath).parent_path() / "registration.json", body, owner);
}

zent::Result<std::string> IdentityDir(std::string_view cardFolder) {
  auto base = userConfigDir();
  if (!base) return Fail(base.error());
  fs::path dir = PathFromUTF8(*base) / "ZENT" / "gpu-share";
  if (!cardFolder.empty()) dir /= PathFromUTF8(cardFolder);
  return clean(dir);
}

zent::Result<std::string> WantedCard(const Options& opt, std::string* fromConfig) {
  if (fromConfig) fromConfig->clear();
  if (opt.GPUSet) return opt.GPU;
  if (std::string env = envTrim("ZENT_GPU"); !env.empty()) return env;
  auto path = findConfigPath(opt);
  if (!path) return Fail(path.error());
  if (!*path) return std::string();
  // Asked before the stop signals are handled: only a plain file is read
  // here. A FIFO or a device (whose read may block) names no card, and the
  // start proper reads it as it always has, stoppable.
  std::error_code ec;
  if (!fs::is_regular_file(PathFromUTF8(**path), ec)) return std::string();
  auto text = readConfigText(**path);
  if (!text) return Fail(Wrapf(text.error(), "load config: {}", text.error()));
  auto store = config::Store::Parse(*text);
  if (!store) return Fail(Wrapf(store.error(), "load config: {}", store.error()));
  auto card = store->String("gpu.card");
  if (!card) return Fail(Wrapf(card.error(), "load config: {}", card.error()));
  std::string wanted = *card ? std::string(TrimSpace(**card)) : "";
  if (!wanted.empty() && fromConfig) *fromConfig = **path;
  return wanted;
}

}  // namespace zent::boot
