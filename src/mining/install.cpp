// Installing the miner package and Rigel: pinned archives fetched through the
// mirrors into a cache, verified, and unpacked into the mining data
// directory on every start (each step is cheap when nothing changed).
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "mining/internal.h"

namespace zent::mining {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersion = "1.0.3";
constexpr std::string_view kMirrorDir = "shard0";

bool isLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// What the user reads when both mirrors and the official address failed.
Error downloadFailed(const deploy::Network& net, const Error& err) {
  std::string m1 = net.MirrorHost(0), m2 = net.MirrorHost(1);
  return Wrapf(err, "{} / {}: {}",
               fmt::format("zent miner download failed from mirror {}, mirror {} and the official URL; "
                           "check the network, then choose Retry",
                           m1, m2),
               fmt::format("zent 挖礦程式從鏡像 {}、鏡像 {} 和官方網址都下載失敗；請檢查網路後再按『重試』", m1, m2),
               err);
}

fs::path minerDir(const fs::path& packageRoot) { return packageRoot / "miner"; }

// A slash-separated path inside the package as the host writes it.
fs::path fromSlash(std::string_view p) {
  fs::path out;
  for (const std::string& seg : Split(p, "/")) out /= seg;
  return out;
}

}  // namespace

std::string Artifact::CacheName() const {
  std::string name = "zent-shard0-gpu-miner-v" + Version;
  return name + (GOOS == "windows" ? "-windows-amd64.zip" : "-linux-amd64.tar.gz");
}

std::string Artifact::StartScript() const { return GOOS == "windows" ? "start-mining.bat" : "start-mining.sh"; }

Result<Artifact> ForGOOS(const deploy::Network& net, std::string_view goos) {
  if (goos.empty()) goos = "windows";
  if (goos != "windows" && goos != "linux") return Fail(Errorf("zent miner: unsupported GOOS {}", goos));
  const deploy::Pin* pin = net.Pins.MinerPackage.For(goos);
  return Artifact{std::string(kVersion), pin->URL, pin->SHA256, true, std::string(goos)};
}

Error Artifact::Validate(const deploy::Network& net) const {
  if (SHA256.size() != 64) return Error::New("zent miner checksum must be 64 hex characters");
  if (!isLowerHex(SHA256)) return Error::New("zent miner checksum must be lowercase hex");
  if (URL.empty()) return Error::New("zent miner url is empty");
  if (Official) {
    const auto& pins = net.Pins.MinerPackage;
    auto same = [&](const deploy::Pin& p) { return p.URL == URL && p.SHA256 == SHA256; };
    if (!same(pins.Windows) && !same(pins.Linux)) return Error::New("refusing unofficial zent-gpu-miner package");
  }
  return {};
}

mirror::Spec Artifact::downloadSpec(const deploy::Network& net, const fs::path& dest) const {
  mirror::Spec s;
  s.Name = CacheName();
  s.SHA256 = SHA256;
  s.SumsURLs = mirror::SumsURLs(net, kMirrorDir);
  s.FileURLs = mirror::FileURLs(net, kMirrorDir, s.Name);
  s.FileURLs.push_back(URL);
  s.Dest = PathToUTF8(dest);
  s.MaxBytes = maxArchiveBytes;
  return s;
}

Result<fs::path> Install(const Context& ctx, const mirror::Client& client, const deploy::Network& net,
                         const Artifact& art, const fs::path& cachePath, const fs::path& dest) {
  if (Error err = art.Validate(net)) return Fail(err);
  fs::path cacheDir = cachePath.has_parent_path() ? cachePath.parent_path() : fs::path(".");
  if (Error err = MkdirAll(cacheDir, fs::perms(0755))) return Fail(err);
  if (Error err = MkdirAll(dest, fs::perms(0755))) return Fail(err);
  if (Error err = mirror::Download(ctx, client, art.downloadSpec(net, cachePath))) {
    return Fail(downloadFailed(net, err));
  }
  if (!hashFile(cachePath, art.SHA256)) return Fail(Error::New("zent miner archive checksum mismatch"));
  // The cache may lie inside `dest`: the package never overwrites the
  // download it came from.
  if (ToLowerASCII(PathToUTF8(cachePath)).ends_with(".zip")) {
    return unpackZip(ctx, cachePath, dest, art.StartScript(), cacheDir);
  }
  return unpackTarGz(ctx, cachePath, dest, art.StartScript(), cacheDir);
}

Result<RigelPin> rigelPin(const deploy::Network& net, std::string_view goos) {
  RigelPin p;
  if (goos == "windows") {
    p.exe = "rigel-1.23.2-win/rigel.exe";
    p.archive = "rigel-1.23.2-win.zip";
  } else if (goos == "linux") {
    p.exe = "rigel-1.23.2-linux/rigel";
    p.archive = "rigel-1.23.2-linux.tar.gz";
  } else {
    return Fail(Errorf("rigel: unsupported GOOS {}", goos));
  }
  const deploy::Pin* pin = net.Pins.Rigel.For(goos);
  p.url = pin->URL;
  p.sha256 = pin->SHA256;
  return p;
}

bool rigelReady(const fs::path& bin, std::string_view goos) {
  std::error_code ec;
  auto st = fs::status(bin, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  if (goos == "windows") return true;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

Result<fs::path> extractRigel(const Context& ctx, const fs::path& archive, const fs::path& dir, std::string_view want) {
  if (ToLowerASCII(PathToUTF8(archive)).ends_with(".zip")) return unpackZip(ctx, archive, dir, want);
  return unpackTarGz(ctx, archive, dir, want);
}

Error installRigel(const Context& ctx, const mirror::Client& client, const deploy::Network& net,
                   const fs::path& packageRoot, std::string_view goos, const std::optional<mirror::Spec>& spec) {
  auto pin = rigelPin(net, goos);
  if (!pin) return pin.error();
  std::error_code ec;
  fs::path bin = fs::absolute(minerDir(packageRoot) / fromSlash(pin->exe), ec).lexically_normal();
  if (rigelReady(bin, goos)) return {};
  mirror::Spec s;
  if (spec) {
    s = *spec;
  } else {
    s.Name = pin->archive;
    s.SHA256 = pin->sha256;
    s.SumsURLs = mirror::SumsURLs(net, kMirrorDir);
    s.FileURLs = mirror::FileURLs(net, kMirrorDir, pin->archive);
    s.FileURLs.push_back(pin->url);
    s.Dest = PathToUTF8(minerDir(packageRoot) / pin->archive);
    s.MaxBytes = maxRigelBytes;
  }
  if (Error err = mirror::Download(ctx, client, s)) return downloadFailed(net, err);
  auto got = extractRigel(ctx, PathFromUTF8(s.Dest), minerDir(packageRoot), PathToUTF8(bin.filename()));
  if (!got) return got.error();
  if (got->lexically_normal() == bin) {
    fs::permissions(bin, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return Errorf("chmod {}: {}", PathToUTF8(bin), ec.message());
    if (rigelReady(bin, goos)) return {};
  }
  return Errorf("{} / {}", "Rigel was downloaded but the miner binary is missing", "Rigel 已下載，但找不到礦工程式");
}

Error InstallRigel(const Context& ctx, const mirror::Client& client, const deploy::Network& net,
                   const fs::path& packageRoot) {
  return installRigel(ctx, client, net, packageRoot, deploy::HostOS(), std::nullopt);
}

Result<fs::path> installPackage(const Context& ctx, const Options& opt) {
  auto art = ForGOOS(opt.Network, deploy::HostOS());
  if (!art) return Fail(art.error());
  mirror::Client client = opt.Client ? *opt.Client : mirror::NewClient(opt.Network);
  fs::path data = PathFromUTF8(opt.DataDir);
  auto script = Install(ctx, client, opt.Network, *art, data / "cache" / art->CacheName(), data);
  if (!script) return Fail(script.error());
  fs::path root = script->has_parent_path() ? script->parent_path() : fs::path(".");
  if (Error err = InstallRigel(ctx, client, opt.Network, root)) return Fail(err);
  return *script;
}

}  // namespace zent::mining
