// The command line, read with Go's flag syntax so that the sign-in entry and
// users' shortcuts written for earlier versions keep working: one or two
// dashes, "-x=v" or "-x v", bare booleans or "=true"/"=false", and parsing
// stops at the first non-flag argument or after "--". The worker takes no
// arguments besides flags, so anything after that point is refused rather
// than ignored: a word such as "stop" must not quietly start a worker.
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "boot/boot.h"
#include "config/defaults.h"

namespace zent::boot {

const Error ErrHelp = Error::New("flag: help requested");
const Error ErrArguments = Error::New("the worker takes flags only");

namespace {

enum class Kind { Text, Bool };

struct FlagDef {
  const char* name;
  Kind kind;
};

constexpr FlagDef kFlags[] = {
    {"config", Kind::Text}, {"server", Kind::Text}, {"key", Kind::Text},
    {"no-autostart", Kind::Bool}, {"autostart", Kind::Bool}, {"version", Kind::Bool},
    {"check-update", Kind::Bool},
    {"gpu", Kind::Text}, {"list-gpus", Kind::Bool},
    {"status", Kind::Bool}, {"json", Kind::Bool}, {"retry", Kind::Bool},
};

// strconv.ParseBool's words.
std::optional<bool> parseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string UsageText() {
  std::string out;
  auto line = [&](std::string_view l) {
    out.append(l);
    out.push_back('\n');
  };
  line("zent-gpu-worker");
  line("");
  line("The first start writes config.yaml and worker.key, then keeps running.");
  // Earlier builds named ~/.config/zent-gpu-share here, a place the key never
  // lived; the identity directory is ZENT/gpu-share under the user's
  // configuration directory on every system.
  line("worker.key lives in %APPDATA%\\ZENT\\gpu-share (Windows) or ~/.config/ZENT/gpu-share,");
  line("so a reinstall or a new folder reuses the same worker. An existing key is never replaced.");
  line("");
  line("  -config path   config.yaml path");
  line(fmt::format("  -server url    coordinator URL (default {})", config::kDefaultServerEndpoint));
  line("  -key path      private key file");
  line("  -no-autostart  不要在登入時自動啟動 / do not start when the user signs in");
  line("  -autostart     由登入自動啟動帶入，用來標記 launchMode / added by sign-in start");
  line("  -version       print the version and exit");
  line("  -check-update  查看是否有新版本後結束 / print whether a new version is available and exit");
  line("  -gpu N|UUID    只用這張顯示卡，每張卡一個工作機 / serve this card only: one worker per card");
  line("  -list-gpus     列出本機的顯示卡 / print this machine's cards (index, UUID, model, memory, driver) and exit");
  line("  -status        show the running worker's state and why; exit 3 when none runs");
  line("  -json          with -status: one JSON object");
  line("  -retry         ask the running worker to try its failed idle work again now; exit 3 when none runs");
  line("");
  line("Environment: ZENT_CONFIG, ZENT_SERVER_ENDPOINT, ZENT_PRIVATE_KEY_PATH, ZENT_RPC_ENDPOINT, ZENT_AUTOSTART,");
  line("ZENT_UPDATE, ZENT_GPU.");
  line("Flags win over environment variables, which win over config.yaml, which wins over the defaults.");
  return out;
}

namespace {

// The flags given, name to value as given; ErrHelp for -h and -help.
zent::Result<Options> readFlags(const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;  // name -> value as given
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    if (def->kind == Kind::Bool) {
      if (hasValue && !parseBool(value)) {
        return Fail(Errorf("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      given[name] = hasValue ? value : "true";
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      value = args[i++];
    }
    given[name] = value;
  }
  if (i < args.size()) return Fail(Wrapf(ErrArguments, "unexpected argument {}: {}", Quote(args[i]), ErrArguments));

  Options opt;
  auto text = [&](const char* name, std::string& field, bool& set) {
    auto it = given.find(name);
    if (it == given.end()) return;
    field = std::string(TrimSpace(it->second));
    set = !field.empty();
  };
  text("config", opt.ConfigPath, opt.ConfigSet);
  text("server", opt.Server, opt.ServerSet);
  text("key", opt.KeyPath, opt.KeySet);
  text("gpu", opt.GPU, opt.GPUSet);
  if (auto it = given.find("list-gpus"); it != given.end()) opt.ListGPUs = *parseBool(it->second);
  if (auto it = given.find("no-autostart"); it != given.end()) opt.NoAutostart = *parseBool(it->second);
  if (auto it = given.find("autostart"); it != given.end()) opt.FromAutostart = *parseBool(it->second);
  if (auto it = given.find("version"); it != given.end()) opt.Version = *parseBool(it->second);
  if (auto it = given.find("check-update"); it != given.end()) opt.CheckUpdate = *parseBool(it->second);
  if (auto it = given.find("status"); it != given.end()) opt.Status = *parseBool(it->second);
  if (auto it = given.find("json"); it != given.end()) opt.JSON = *parseBool(it->second);
  if (auto it = given.find("retry"); it != given.end()) opt.Retry = *parseBool(it->second);
  return opt;
}

}  // namespace

zent::Result<Options> Parse(const std::vector<std::string>& args) {
  auto opt = readFlags(args);
  if (!opt && Is(opt.error(), ErrHelp)) log::Err(UsageText());
  return opt;
}

std::optional<Options> PeekFlags(const std::vector<std::string>& args) {
  auto opt = readFlags(args);
  if (!opt) return std::nullopt;
  return std::move(*opt);
}

std::vector<std::string> RestartArgs(const Options& opt) {
  auto absolute = [](const std::string& path) {
    std::error_code ec;
    auto full = std::filesystem::absolute(PathFromUTF8(path), ec);
    return ec ? path : PathToUTF8(full);
  };
  std::vector<std::string> args;
  if (opt.ConfigSet) args.insert(args.end(), {"-config", absolute(opt.ConfigPath)});
  if (opt.ServerSet) args.insert(args.end(), {"-server", opt.Server});
  if (opt.KeySet) args.insert(args.end(), {"-key", absolute(opt.KeyPath)});
  if (opt.GPUSet) args.insert(args.end(), {"-gpu", opt.GPU});
  if (opt.NoAutostart) args.emplace_back("-no-autostart");
  return args;
}

}  // namespace zent::boot
