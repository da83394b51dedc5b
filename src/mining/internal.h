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
// the path of the last file whose base name is `wantScript`.
Result<std::filesystem::path> unpackTarGz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                          std::string_view wantScript);
Result<std::filesystem::path> unpackZip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                        std::string_view wantScript);
// Fills `buf` with up to `n` bytes; 0 at the end.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;
// Writes what `read` gives to `target` with the permission bits `mode &
// 0777`; on a copy or close failure the target is removed. Returns the
// bytes written.
Result<int64_t> writeFile(const std::filesystem::path& target, const Reader& read, unsigned mode);
bool hashFile(const std::filesystem::path& path, std::string_view want);

// Replaces `dest` with `text` by a rename of a new file beside it.
Error writeWhole(const std::filesystem::path& dest, std::string_view text, unsigned mode);

}  // namespace zent::mining
