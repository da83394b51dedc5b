// The command line and the first start: where config.yaml lives, which
// coordinator and key file are used, writing the first config.yaml and key,
// migrating older keys into the per-user identity directory, and the
// registration record written once the coordinator accepted the worker.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace zent::boot {

struct Options {
  std::string ConfigPath;
  bool ConfigSet = false;
  std::string Server;
  bool ServerSet = false;
  std::string KeyPath;
  bool KeySet = false;
  bool NoAutostart = false;
  bool FromAutostart = false;
  // -version: print the version and stop.
  bool Version = false;
  // -check-update: print what the release manifest offers and stop.
  bool CheckUpdate = false;
  // -gpu: the one card this worker serves, by index or UUID.
  std::string GPU;
  bool GPUSet = false;
  // -list-gpus: print the machine's cards and stop.
  bool ListGPUs = false;
  // The folder of the chosen card's own worker ("gpu-<UUID>"), set by the
  // entry once it has found the card; empty for the worker of the machine's
  // best card. Its identity directory and default configuration folder are
  // this folder below the usual ones.
  std::string CardFolder;
  // -status: show the running worker's status and stop; -json: as JSON.
  bool Status = false;
  bool JSON = false;
  // -retry: ask the running worker to retry its failed idle work, and stop.
  bool Retry = false;
};

struct Result {
  config::Config Config;
  std::string ConfigPath;
  std::string KeyPath;
  bool CreatedConfig = false;
  bool CreatedKey = false;
  std::string MigratedFrom;
  std::string IgnoredKey;
  // Why a key found at an older place could not be copied to the identity
  // directory (this start then uses it where it is); empty otherwise.
  std::string MigrationError;
  // Top-level keys of config.yaml that no setting reads (typos, say).
  std::vector<std::string> UnknownKeys;
};

struct Registration {
  std::string Address;
  std::string WorkerID;
  std::string ServerEndpoint;
  std::string Version;
  std::string RegisteredAt;
};

// Returned by Parse for -h/-help: the usage text has been written.
extern const Error ErrHelp;
// Returned by Parse when words that are not flags follow the flags.
extern const Error ErrArguments;

// Parses the command line (without the program name) with Go's flag syntax.
zent::Result<Options> Parse(const std::vector<std::string>& args);
std::string UsageText();
// The flags as Parse reads them, without a word of usage for -help: for the
// entry, which must know the card before it takes the lock that a second
// start for the same card finds taken. Any error gives no options.
std::optional<Options> PeekFlags(const std::vector<std::string>& args);

// The flags a worker started again by the system (Restart Manager, after a
// setup closed it) needs to be the same worker: its configuration, server,
// key and card, and -no-autostart. Nothing that asks for one answer and an
// exit (-status, -version, ...) and not -autostart (the restart is no
// sign-in). Paths are made absolute: the restart may begin in another
// folder.
std::vector<std::string> RestartArgs(const Options& opt);

// Which card the worker is for, as the owner wrote it: -gpu, else ZENT_GPU,
// else `gpu.card` of the config.yaml this start would read (found without
// creating anything). Empty: the machine's best card. `fromConfig` gets the
// path of the config.yaml that named the card, empty otherwise.
zent::Result<std::string> WantedCard(const Options& opt, std::string* fromConfig);

zent::Result<Result> Prepare(const Options& opt);

zent::Error SaveRegistration(const std::string& keyPath, Registration r);

// The user's configuration directory joined with "ZENT" and "gpu-share",
// and with the card folder when one is given.
zent::Result<std::string> IdentityDir(std::string_view cardFolder = {});

namespace detail {

struct FileConfig {
  std::string endpoint;
  std::string keyPath;
  bool exists = false;
};

struct Identity {
  std::string KeyPath;
  std::string MigratedFrom;
  std::string Ignored;
  std::string MigrationError;
  bool Create = false;
};

zent::Result<std::string> resolveConfigPath(const Options& opt);
// The config.yaml a start would read, when there is one: the path -config
// or ZENT_CONFIG names (whether it exists or not), else the first existing
// one of the usual places. Creates nothing.
zent::Result<std::optional<std::string>> findConfigPath(const Options& opt);
std::string pickEndpoint(const std::string& fileEndpoint, bool configExists, const Options& opt);
zent::Result<std::string> pickKeyPath(const Options& opt);
zent::Result<FileConfig> readFileConfig(const std::string& path);
zent::Error writeConfig(const std::string& path, const std::string& endpoint, const std::string& keyPath);
std::string yamlScalar(const std::string& s);
zent::Result<std::string> absPath(std::string_view p);
zent::Result<bool> fileExists(const std::string& path);
bool writable(const std::string& dir);
zent::Result<std::string> appDir();
std::optional<std::string> stableExeDir();
// The user's configuration directory: $XDG_CONFIG_HOME or ~/.config on
// Linux, %APPDATA% on Windows.
zent::Result<std::string> userConfigDir();
// Lexically cleaned path text without a trailing separator.
std::string clean(const std::filesystem::path& p);
void gmtimeUTC(std::time_t t, std::tm& out);

// With `cardFolder`, the identity of that card's own worker: its identity
// directory, and no key taken over from the program folder, which every
// card's worker shares.
zent::Result<Identity> pickIdentity(const std::string& configPath, const std::string& fileKey, bool configExists,
                                    std::string_view cardFolder = {});
zent::Error copyKey(const std::string& src, const std::string& dest);
bool sameFile(const std::string& a, const std::string& b);
bool sameAddress(const std::string& a, const std::string& b);

}  // namespace detail
}  // namespace zent::boot
