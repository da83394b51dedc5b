// The installation side of the Folding@home client: the pinned release the
// worker may run, its validation, its download (the two mirrors first, the
// official download server last, always verified against the pinned
// SHA-256), the extraction of the one client program from the release
// archive, and the client's config.xml.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <istream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "deploy/deploy.h"
#include "mirror/mirror.h"

namespace zent::fah {

inline constexpr std::string_view kClientVersion = "8.5.6";
// The most an archive (and the extracted program) may hold: 64 MiB.
inline constexpr int64_t maxArchiveBytes = 64 << 20;

// The deployment's two pinned builds of the client release, official URL and
// digest each; empty values are refused by Validate.
using Pins = deploy::PinPair;

// One downloadable release.
struct Artifact {
  std::string Version;
  std::string URL;     // the official download address of the archive
  std::string SHA256;  // 64 lower-case hexadecimal digits
  bool Official = false;  // URL and digest must be one of the pinned pairs
  std::string GOOS;       // "windows" or "linux"

  // Checked against the pins the release came from.
  Error Validate(const Pins& pins) const;
  // The file's name in the mirrors' "fah" directory and their SHA256SUMS.
  std::string MirrorName() const;
  // The archive's local file name.
  std::string CacheName() const;
  // The extracted client program's name.
  std::string BinaryName() const;
};

// The built-in release for a system: "windows" (also for an empty name) or
// "linux"; any other gives "fah client: unsupported GOOS %s".
Result<Artifact> ForGOOS(std::string_view goos, const Pins& pins);

// A new file beside its target, removed on every way out unless Commit
// renamed it over the target.
class TempFile {
 public:
  static Result<std::unique_ptr<TempFile>> Create(const std::string& dir, std::string_view prefix);
  ~TempFile();
  Error Write(std::string_view bytes);
  Error Close();
  // Closes the file, sets its mode and renames it over `dest`.
  Error Commit(const std::string& dest, std::filesystem::perms mode);
  const std::string& Path() const { return path_; }

 private:
  TempFile() = default;
  FILE* file_ = nullptr;
  std::string path_;
};

// The mirrors' "fah" directory first, then the release's official URL.
mirror::Spec downloadSpec(const std::string& dest, const Artifact& art, const deploy::Network& net);

// Puts the release's archive at `cachePath` (an official one through the
// deployment's mirrors, verified against its pin; a cached archive that
// matches is kept) and its client program at `dest`.
Error Install(const Context& ctx, const mirror::Client& client, const deploy::Network& net,
              const std::string& cachePath, const std::string& dest, const Artifact& art);

// A release that is not official, straight from its URL (300 s at most,
// trusting the client's CA file besides the system's), verified against its
// digest before it replaces `dest`.
Error download(const Context& ctx, const mirror::Client& client, const std::string& dest, const Artifact& art);

// True when the file can be read and its lower-case hexadecimal SHA-256
// equals `want`.
bool hashFile(const std::string& path, std::string_view want);

// Finds the client program in a bzip2-compressed tar and puts it at `dest`
// (mode 0755, by a rename); nothing else is extracted. A program declared
// larger than maxArchiveBytes is refused unread; it comes out at exactly
// its declared size or not at all, and the temporary file beside `dest` is
// removed on every failure, a stop through `ctx` included.
Error unpackBz2(const Context& ctx, std::istream& in, const std::string& dest);

// Writes dir/config.xml (through config.xml.tmp and a rename); returns its
// path.
Result<std::string> writeConfig(const std::string& dir, const std::string& user, int64_t team, int port,
                                bool paused);

// `s` with & < > " ' escaped, in double quotes.
std::string xmlAttr(std::string_view s);

}  // namespace zent::fah
