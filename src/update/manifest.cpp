// The release manifest: read strictly, since it decides what replaces the
// worker, and only ever after its signature has been checked.
#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "signer/signer.h"
#include "update/update.h"

namespace zent::update {

namespace {

using nlohmann::json;

Error manifestError(std::string_view why) { return Errorf("release manifest: {}", why); }

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The numbers of a dotted decimal version, or nullopt.
std::optional<std::vector<int64_t>> versionParts(std::string_view v) {
  std::vector<int64_t> parts;
  for (std::string_view rest = v;;) {
    std::string_view part = rest.substr(0, rest.find('.'));
    if (part.empty() || part.size() > 9) return std::nullopt;
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    parts.push_back(n);
    if (part.size() == rest.size()) return parts;
    rest.remove_prefix(part.size() + 1);
  }
}

}  // namespace

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds.
std::optional<int64_t> ParseUTC(std::string_view t) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day date{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                      day{static_cast<unsigned>(num(8, 2))}};
  int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return sys_days(date).time_since_epoch() / seconds(1) + h * 3600 + m * 60 + s;
}

std::string FormatUTC(int64_t unix) {
  // Any stored number prints: what cannot be a date of the manifests is
  // shown as the number it is rather than ending the program.
  if (unix < 0 || unix > kLatestTime) return fmt::format("{} (Unix seconds)", unix);
  // By days and seconds: fmt's chrono formatting passes through nanoseconds,
  // which overflow past the year 2262.
  using namespace std::chrono;
  sys_days day{days(unix / 86400)};
  year_month_day ymd(day);
  int64_t rest = unix % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), rest / 3600, rest / 60 % 60, rest % 60);
}

namespace {

// The part of an https URL between "://" and the path: a user name or
// password there would be written wherever the address is logged.
bool carriesUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

Result<Artifact> parseArtifact(const std::string& os, const json& j) {
  auto bad = [&](std::string_view why) { return Fail(manifestError(fmt::format("artifacts.{}: {}", os, why))); };
  if (!j.is_object()) return bad("not an object");
  Artifact a;
  if (!j.contains("url") || !j["url"].is_string()) return bad("url missing");
  a.URL = j["url"].get<std::string>();
  if (!ToLowerASCII(a.URL).starts_with("https://") || a.Name().empty()) return bad("url is not an https file address");
  // Said without the address itself, which would show what it carries.
  if (carriesUserInfo(a.URL)) return bad("url carries a user name or password");
  if (!j.contains("sha256") || !j["sha256"].is_string()) return bad("sha256 missing");
  a.SHA256 = j["sha256"].get<std::string>();
  if (a.SHA256.size() != 64 || !isLowerHex(a.SHA256)) return bad("sha256 is not 64 lower-case hex digits");
  if (!j.contains("size") || !j["size"].is_number_integer()) return bad("size missing");
  a.Size = j["size"].get<int64_t>();
  if (a.Size <= 0) return bad("size is not above 0");
  return a;
}

}  // namespace

std::string Artifact::Name() const {
  std::string_view path = URL;
  path = path.substr(0, path.find_first_of("?#"));
  size_t scheme = path.find("://");
  if (scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
  if (path.find('/') == std::string_view::npos) return {};
  // Cut at either separator: the name becomes a file name on Windows too,
  // where a backslash climbs out of the folder like a slash.
  std::string_view name = path.substr(path.find_last_of("/\\") + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // Nothing that names a drive, a stream or a device on Windows.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view(":*?\"<>|").find(c) != std::string_view::npos) {
      return {};
    }
  }
  return std::string(name);
}

bool IsFileNameIn(const std::filesystem::path& dir, const std::filesystem::path& file) {
  const auto name = file.filename();
  return !name.empty() && name != "." && name != ".." && file.parent_path() == dir;
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(manifestError("not a JSON object"));
  Manifest m;
  if (!doc.contains("version") || !doc["version"].is_string() || !versionParts(doc["version"].get<std::string>())) {
    return Fail(manifestError("version is not dotted decimal numbers"));
  }
  m.Version = doc["version"].get<std::string>();
  auto published = doc.contains("published") && doc["published"].is_string()
                       ? ParseUTC(doc["published"].get<std::string>())
                       : std::nullopt;
  if (!published) return Fail(manifestError("published is not a UTC time such as 2027-01-05T00:00:00Z"));
  m.Published = *published;
  // Optional: manifests signed before it existed read as they always did.
  if (doc.contains("expires")) {
    auto expires = doc["expires"].is_string() ? ParseUTC(doc["expires"].get<std::string>()) : std::nullopt;
    if (!expires) return Fail(manifestError("expires is not a UTC time such as 2027-02-05T00:00:00Z"));
    if (*expires <= m.Published) return Fail(manifestError("expires is not after published"));
    m.Expires = *expires;
  }
  if (!doc.contains("artifacts") || !doc["artifacts"].is_object()) return Fail(manifestError("artifacts missing"));
  for (const auto& [os, value] : doc["artifacts"].items()) {
    auto art = parseArtifact(os, value);
    if (!art) return Fail(art.error());
    m.Artifacts.emplace(os, std::move(*art));
  }
  return m;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  if (!pa || !pb) return std::nullopt;
  size_t n = std::max(pa->size(), pb->size());
  pa->resize(n, 0);
  pb->resize(n, 0);
  if (*pa < *pb) return -1;
  return *pa == *pb ? 0 : 1;
}

Error VerifySignature(std::string_view manifest, std::string_view signature, std::string_view releaseKey) {
  auto signer = signer::RecoverText(manifest, TrimSpace(signature));
  if (!signer) return Wrapf(signer.error(), "release manifest signature: {}", signer.error());
  std::string by = signer::ChecksumHex(*signer);
  if (ToLowerASCII(by) != ToLowerASCII(TrimSpace(releaseKey))) {
    return Errorf("release manifest signed by {}, not by the release key {}", by, TrimSpace(releaseKey));
  }
  return {};
}

}  // namespace zent::update
