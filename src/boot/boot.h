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
  // -status: show the running worker's status and stop; -json: as JSON.
  bool Status = false;
  bool JSON = false;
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

zent::Result<Result> Prepare(const Options& opt);

zent::Error SaveRegistration(const std::string& keyPath, Registration r);

// The user's configuration directory joined with "ZENT" and "gpu-share".
zent::Result<std::string> IdentityDir();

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

zent::Result<Identity> pickIdentity(const std::string& configPath, const std::string& fileKey, bool configExists);
zent::Error copyKey(const std::string& src, const std::string& dest);
bool sameFile(const std::string& a, const std::string& b);
bool sameAddress(const std::string& a, const std::string& b);

}  // namespace detail
}  // namespace zent::boot
