// One look at the release manifest, and the release's download. The
// manifest is trusted only once the release key's signature over its exact
// bytes checks out; until then nothing in it is read, and nothing besides
// it and its signature is downloaded before every test has passed.
#include <chrono>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "update/trial.h"
#include "update/update.h"

namespace zent::update {

namespace {

constexpr int64_t kManifestMaxBytes = 64 << 10;
constexpr int64_t kSignatureMaxBytes = 1 << 10;
constexpr int64_t kSkewSeconds = std::chrono::duration_cast<std::chrono::seconds>(kPublishedSkew).count();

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

// The newest publication seen that still counts: one ahead of the clock
// (stored by a version that took any date, or while this clock was far
// ahead) would refuse every real manifest after it, so it is forgotten.
int64_t publishedSeen(const State& state, int64_t now) {
  return state.PublishedSeen > now + kSkewSeconds ? 0 : state.PublishedSeen;
}

// One mirror's manifest, trusted: its signature by the release key over its
// exact bytes, published neither after the clock allows nor before the
// newest one seen, and not expired.
Result<Manifest> trustedManifest(const Context& ctx, const Source& src, const State& state,
                                 const std::string& manifestURL, const std::string& signatureURL) {
  const deploy::Network& net = *src.net;
  auto bytes = mirror::FetchText(ctx, src.client, {manifestURL}, kManifestMaxBytes, "release manifest");
  if (!bytes) return Fail(bytes.error());
  auto sig = mirror::FetchText(ctx, src.client, {signatureURL}, kSignatureMaxBytes, "release manifest signature");
  if (!sig) return Fail(sig.error());
  if (Error err = VerifySignature(*bytes, *sig, net.ReleaseKey)) return Fail(refused(err));
  auto m = ParseManifest(*bytes);
  if (!m) return Fail(m.error());
  const int64_t now = UnixNow();
  if (m->Published > now + kSkewSeconds) {
    return Fail(refused(Errorf("release manifest published {} is later than this computer's clock allows ({})",
                               FormatUTC(m->Published), FormatUTC(now))));
  }
  if (const int64_t seen = publishedSeen(state, now); m->Published < seen) {
    return Fail(refused(Errorf("release manifest published {} is older than one already seen ({})",
                               FormatUTC(m->Published), FormatUTC(seen))));
  }
  if (m->Expires != 0 && m->Expires <= now) {
    return Fail(refused(Errorf("release manifest expired {}", FormatUTC(m->Expires))));
  }
  return m;
}

// The first mirror's manifest that passes every check; a mirror whose pair
// fails is logged and the next one's is read.
Result<Manifest> signedManifest(const Context& ctx, const Source& src, const State& state) {
  const deploy::Network& net = *src.net;
  if (net.ReleaseKey.empty() || net.ReleaseManifest.empty()) {
    return Fail(Error::New("this deployment names no release key: the worker does not update itself"));
  }
  const auto manifests = mirrorURLs(net, net.ReleaseManifest);
  const auto signatures = mirrorURLs(net, net.ReleaseManifest + ".sig");
  Error last = Error::New("no mirror to read the release manifest from");
  for (size_t i = 0; i < manifests.size() && i < signatures.size(); ++i) {
    auto m = trustedManifest(ctx, src, state, manifests[i], signatures[i]);
    if (m || ctx.Done()) return m;
    last = m.error();
    if (i + 1 < manifests.size()) {
      log::Printf("release manifest from {0}: {1}; trying the next mirror / 發行清單（{0}）：{1}；改試下一個鏡像站",
                  mirror::hostOf(manifests[i]), last);
    }
  }
  return Fail(last);
}

// Remembers the publication time of the manifest taken.
Error rememberPublication(const Source& src, State& state, const Manifest& m) {
  if (!src.remember || m.Published == state.PublishedSeen) return {};
  state.PublishedSeen = m.Published;
  return SaveState(src.statePath, state);
}

}  // namespace

namespace {

// `own` with the verdicts of this worker's program added; unreadable ones
// are logged and left out.
State withProgramVerdicts(const Source& src, State own) {
  auto exe = trial::OwnExe(src);
  if (!exe) return own;
  auto program = LoadState(ProgramStatePath(*exe));
  if (!program) {
    log::Printf("{}", program.error());
    return own;
  }
  return WithProgramVerdicts(std::move(own), *program);
}

}  // namespace

Result<State> LoadVerdicts(const Source& src) {
  auto state = LoadState(src.statePath);
  if (!state) return state;
  return withProgramVerdicts(src, std::move(*state));
}

Result<std::optional<Offer>> Check(const Context& ctx, const Source& src) {
  auto state = LoadState(src.statePath);
  if (!state) return Fail(state.error());
  auto manifest = signedManifest(ctx, src, *state);
  if (!manifest) return Fail(manifest.error());
  if (Error err = rememberPublication(src, *state, *manifest)) return Fail(err);

  const std::string& v = manifest->Version;
  log::Printf("release manifest seen: version {0}, published {1} / 已讀到發行清單：版本 {0}，發布於 {1}", v,
              FormatUTC(manifest->Published));
  auto newer = CompareVersions(v, src.running);
  if (!newer || *newer <= 0) {
    return nothing(fmt::format("release {} is not newer than this worker's {}", v, src.running),
                   fmt::format("發行版 {} 不比本工作機的 {} 新", v, src.running));
  }
  const State verdicts = withProgramVerdicts(src, *state);
  if (verdicts.IsBad(v)) {
    return nothing(fmt::format("version {} was rolled back before and is never tried again", v),
                   fmt::format("版本 {} 先前已回復，不再嘗試", v));
  }
  if (const State::Retry* r = verdicts.RetryOf(v); r != nullptr && r->After > UnixNow()) {
    return nothing(fmt::format("version {} was rolled back {} time(s) for a reason that may lie with this computer; "
                               "it is tried again after {}",
                               v, r->Count, FormatUTC(r->After)),
                   fmt::format("版本 {} 已回復 {} 次，原因可能在本機；{} 之後再試", v, r->Count, FormatUTC(r->After)));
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
