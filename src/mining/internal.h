// The module's inner steps, shared by its files and reached by its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mining/mining.h"
#include "process/process.h"

namespace zent::mining {

inline constexpr std::string_view kWalletPlaceholder = "0xYOUR_WALLET_ADDRESS";

// ---- logs ----

std::filesystem::path packageLogPath(const std::filesystem::path& dir);
// The package log of `dir` from byte `offset` on, cut to its last 8 KiB.
std::string readPackageLog(const std::filesystem::path& dir, int64_t offset);
// A recognised failure in the package log from `offset` on, or empty.
std::string packageLogFailure(const std::filesystem::path& dir, int64_t offset);
// "; package.log: <last non-blank line>" or empty.
std::string packageLogTail(const std::filesystem::path& dir);
std::string lastNonEmpty(std::string_view text);
// 0 when the file cannot be examined.
int64_t fileSize(const std::filesystem::path& path);
// Hashes per second from the end of Rigel's log; 0 when none.
int64_t readHashrate(const std::filesystem::path& path);
std::optional<int64_t> lineRate(std::string_view line);
std::optional<int64_t> scale(std::string_view number, char unit);

// ---- launcher ----

bool validPool(std::string_view pool);
bool isStrictHexAddress(std::string_view s);
std::string sanitizeWorkerName(std::string_view s);
bool pauseLeft(std::string_view text);

// ---- installation ----

inline constexpr int64_t maxArchiveBytes = 64ll << 20;
inline constexpr int64_t maxRigelBytes = 80ll << 20;
inline constexpr int64_t maxExtractBytes = 256ll << 20;

// Unpacks a gzip-compressed tar stream or a zip file into `dest` and returns
// the path of the last file whose base name is `wantScript`. Entries that
// fall in `keep` (a folder below `dest`, when given) are skipped and
// counted in the log. Ends with the context's error once `ctx` ends.
Result<std::filesystem::path> unpackTarGz(const Context& ctx, const std::filesystem::path& archive,
                                          const std::filesystem::path& dest, std::string_view wantScript,
                                          const std::filesystem::path& keep = {});
Result<std::filesystem::path> unpackZip(const Context& ctx, const std::filesystem::path& archive,
                                        const std::filesystem::path& dest, std::string_view wantScript,
                                        const std::filesystem::path& keep = {});
// Writes `in` to `target` with the permission bits `mode & 0777`; on a copy or
// close failure the target is removed. Returns the bytes written.
// Fills `buf` with up to `n` bytes; 0 at the end.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;
Result<int64_t> writeFile(const std::filesystem::path& target, const Reader& read, unsigned mode);
bool hashFile(const std::filesystem::path& path, std::string_view want);

struct RigelPin {
  std::string exe;      // inside the package's "miner" directory, slash-separated
  std::string archive;  // its name in SHA256SUMS and on the mirrors
  std::string url;
  std::string sha256;
};
Result<RigelPin> rigelPin(const deploy::Network& net, std::string_view goos);
bool rigelReady(const std::filesystem::path& bin, std::string_view goos);
Result<std::filesystem::path> extractRigel(const Context& ctx, const std::filesystem::path& archive,
                                           const std::filesystem::path& dir, std::string_view want);
// As InstallRigel for a given OS name; `spec` replaces the built-in download.
Error installRigel(const Context& ctx, const mirror::Client& client, const deploy::Network& net,
                   const std::filesystem::path& packageRoot, std::string_view goos,
                   const std::optional<mirror::Spec>& spec);

// Replaces `dest` with `text` by a rename of a new file beside it.
Error writeWhole(const std::filesystem::path& dest, std::string_view text, unsigned mode);

// The host's package and Rigel installed below Options::DataDir through the
// mirrors; the path of the unpacked start script.
Result<std::filesystem::path> installPackage(const Context& ctx, const Options& opt);

// ---- processes ----

// Whether any process on the system is called `name` (or `name`.exe). The
// process ID is not consulted: a Rigel started by anyone counts.
bool groupHasComm(uint32_t pid, std::string_view name);
// "WALLET=", "PAYOUT=" and "POOL=" for the package's environment.
std::vector<std::pair<std::string, std::string>> minerEnv(std::string_view wallet, std::string_view pool);
// The address text of Options::Wallet: its normalised form, or leniently
// the hexadecimal digits up to the first other character, right-aligned in
// 20 bytes, in checksum case.
std::string walletAddress(std::string_view s);
// "機主", "平台" or "恢復".
std::string_view slotLabel(std::string_view slot);
// The launcher to run for a start script: a ".bat" script is rewritten into
// "zent-launch.bat" beside it, any other is run as it is.
Result<std::filesystem::path> prepareLauncherFor(const std::filesystem::path& script, const Options& opt,
                                                 std::string_view wallet);


}  // namespace zent::mining
