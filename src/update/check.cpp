// One look at the release manifest, and the release's download. The
// manifest is trusted only once the release key's signature over its exact
// bytes checks out; until then nothing in it is read, and nothing besides
// it and its signature is downloaded before every test has passed.
#include <fmt/chrono.h>

#include <chrono>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "update/update.h"

namespace zent::update {

namespace {

constexpr int64_t kManifestMaxBytes = 64 << 10;
constexpr int64_t kSignatureMaxBytes = 1 << 10;

std::string formatUTC(int64_t unix) {
  auto t = std::chrono::sys_seconds(std::chrono::seconds(unix));
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", t);
}

// The manifest's directory below the mirror bases: where SHA256SUMS and the
// artefacts are.
std::string_view releaseDir(std::string_view manifestPath) {
  size_t slash = manifestPath.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : manifestPath.substr(0, slash);
}

std::vector<std::string> mirrorURLs(const deploy::Network& net, std::string_view path) {
  return mirror::FileURLs(net, releaseDir(path), path.substr(path.rfind('/') + 1));
}

Error refused(const Error& why) {
  return Wrapf(why, "update refused: {}; nothing downloaded / 拒絕更新，未下載任何檔案", why);
}

// Nothing to take, and why, in both languages.
std::optional<Offer> nothing(std::string_view en, std::string_view zh) {
  log::Printf("no update: {} / 沒有更新：{}", en, zh);
  return std::nullopt;
}

// The manifest's bytes once the release key's signature over them checks.
Result<std::string> signedManifest(const Context& ctx, const Source& src) {
  const deploy::Network& net = *src.net;
  if (net.ReleaseKey.empty() || net.ReleaseManifest.empty()) {
    return Fail(Error::New("this deployment names no release key: the worker does not update itself"));
  }
  auto bytes = mirror::FetchText(ctx, src.client, mirrorURLs(net, net.ReleaseManifest), kManifestMaxBytes,
                                 "release manifest");
  if (!bytes) return bytes;
  auto sig = mirror::FetchText(ctx, src.client, mirrorURLs(net, net.ReleaseManifest + ".sig"), kSignatureMaxBytes,
                               "release manifest signature");
  if (!sig) return Fail(sig.error());
  if (Error err = VerifySignature(*bytes, *sig, net.ReleaseKey)) return Fail(refused(err));
  return bytes;
}

// Refuses a manifest published before the newest one seen (a replay), and
// remembers this one's time otherwise.
Error acceptPublication(const Source& src, State& state, const Manifest& m) {
  if (m.Published < state.PublishedSeen) {
    return refused(Errorf("release manifest published {} is older than one already seen ({})",
                          formatUTC(m.Published), formatUTC(state.PublishedSeen)));
  }
  if (m.Published == state.PublishedSeen) return {};
  state.PublishedSeen = m.Published;
  return SaveState(src.statePath, state);
}

}  // namespace

Result<std::optional<Offer>> Check(const Context& ctx, const Source& src) {
  auto bytes = signedManifest(ctx, src);
  if (!bytes) return Fail(bytes.error());
  auto manifest = ParseManifest(*bytes);
  if (!manifest) return Fail(manifest.error());
  auto state = LoadState(src.statePath);
  if (!state) return Fail(state.error());
  if (Error err = acceptPublication(src, *state, *manifest)) return Fail(err);

  const std::string& v = manifest->Version;
  log::Printf("release manifest seen: version {0}, published {1} / 已讀到發行清單：版本 {0}，發布於 {1}", v,
              formatUTC(manifest->Published));
  auto newer = CompareVersions(v, src.running);
  if (!newer || *newer <= 0) {
    return nothing(fmt::format("release {} is not newer than this worker's {}", v, src.running),
                   fmt::format("發行版 {} 不比本工作機的 {} 新", v, src.running));
  }
  if (state->IsBad(v)) {
    return nothing(fmt::format("version {} was rolled back before and is never tried again", v),
                   fmt::format("版本 {} 先前已回復，不再嘗試", v));
  }
  auto art = manifest->Artifacts.find(src.goos);
  if (art == manifest->Artifacts.end()) {
    return nothing(fmt::format("release {} has no build for {}", v, src.goos),
                   fmt::format("發行版 {} 沒有 {} 的版本", v, src.goos));
  }
  return std::optional<Offer>(Offer{*manifest, art->second});
}

Error Fetch(const Context& ctx, const Source& src, const Offer& offer, const std::filesystem::path& dest) {
  const deploy::Network& net = *src.net;
  const std::string name = offer.artifact.Name();
  std::string_view dir = releaseDir(net.ReleaseManifest);
  mirror::Spec spec;
  spec.Name = name;
  spec.SHA256 = offer.artifact.SHA256;
  spec.SumsURLs = mirror::SumsURLs(net, dir);
  spec.FileURLs = mirror::FileURLs(net, dir, name);
  spec.FileURLs.push_back(offer.artifact.URL);
  spec.Dest = PathToUTF8(dest);
  spec.MaxBytes = offer.artifact.Size;
  return mirror::Download(ctx, src.client, spec);
}

}  // namespace zent::update
