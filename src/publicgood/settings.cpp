#include "publicgood/settings.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/text.h"

namespace zent::publicgood {

namespace {

constexpr int64_t kDefaultEveryMin = 60;

// The variable's value, trimmed, when it is not blank.
std::optional<std::string> envValue(std::string_view name) {
  auto v = config::LookupEnv(name);
  if (!v) return std::nullopt;
  std::string trimmed(TrimSpace(*v));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::chrono::nanoseconds Config::Every() const {
  return MulSat(EveryMin > 0 ? EveryMin : kDefaultEveryMin, std::chrono::minutes(1));
}

std::optional<std::string> Canonical(std::string_view id) {
  std::string v = ToLowerASCII(TrimSpace(id));
  if (v == "fah" || v == "folding@home" || v == "foldingathome") return std::string(kFAHID);
  if (v == "mining" || v == "zentmining" || v == "zent-mining") return std::string(kMiningID);
  if (v == "boinc") return std::string(kBOINCID);
  return std::nullopt;
}

std::string ParseMode(std::string_view mode) {
  std::string v = ToLowerASCII(TrimSpace(mode));
  return v == "rotation" || v == "rotate" ? "rotation" : "priority";
}

namespace detail {

std::vector<std::string> splitIDs(std::string_view v) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) out.push_back(std::move(piece));
    piece.clear();
  };
  for (size_t i = 0; i < v.size();) {
    size_t size = 0;
    int32_t r = DecodeRune(v, i, size);
    if (r == ',' || IsSpaceRune(r)) {
      flush();
    } else {
      piece.append(v.substr(i, size));
    }
    i += size;
  }
  flush();
  return out;
}

std::vector<std::string> normalize(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& entry : ids) {
    for (const auto& piece : splitIDs(entry)) {
      auto id = Canonical(piece);
      if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    }
  }
  return out;
}

int64_t atoi(std::string_view v) {
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  auto n = config::ParseInt64(v);
  return n ? *n : 0;
}

bool envBool(std::string_view v) {
  std::string s = ToLowerASCII(TrimSpace(v));
  return !(s == "0" || s == "no" || s == "off" || s == "false");
}

}  // namespace detail

Config Load(const config::Store& store) {
  // The file's values are read also where an environment variable wins: the
  // store counts a key as known once it was read, and an overridden setting
  // is no typo to report.
  auto fileEnabled = store.Bool("public_good.enabled");
  auto fileMode = store.String("public_good.mode");
  auto fileEvery = store.Int64("public_good.rotate_minutes");
  auto fileIDs = store.Strings("public_good.providers");
  auto fileYield = store.Bool("public_good.yield_to_apps");
  auto fileTemp = store.Int64("public_good.max_temp_c");
  Config c;

  c.Enabled = true;
  if (auto env = envValue("PUBLIC_GOOD_ENABLED")) {
    c.Enabled = detail::envBool(*env);
  } else if (fileEnabled && *fileEnabled) {
    c.Enabled = **fileEnabled;
  }

  c.Mode = "priority";
  if (auto env = envValue("PUBLIC_GOOD_MODE")) {
    c.Mode = ParseMode(*env);
  } else if (fileMode && *fileMode) {
    c.Mode = ParseMode(**fileMode);
  }

  c.EveryMin = kDefaultEveryMin;
  int64_t fromEnv = 0;
  if (auto env = envValue("PUBLIC_GOOD_ROTATE_MINUTES")) fromEnv = detail::atoi(*env);
  if (fromEnv > 0) {
    c.EveryMin = fromEnv;
  } else if (fileEvery && *fileEvery && **fileEvery > 0) {
    c.EveryMin = **fileEvery;
  }

  if (auto env = envValue("PUBLIC_GOOD_PROVIDERS")) {
    c.IDs = detail::normalize(detail::splitIDs(*env));
  } else if (fileIDs && *fileIDs) {
    c.IDs = detail::normalize(**fileIDs);
  } else {
    c.IDs = {std::string(kMiningID), std::string(kFAHID)};
  }

  if (auto env = envValue("PUBLIC_GOOD_YIELD")) {
    c.YieldToApps = detail::envBool(*env);
  } else if (fileYield && *fileYield) {
    c.YieldToApps = **fileYield;
  }
  const auto positive = [&](std::string_view name, int64_t most, int64_t& out) {
    if (auto key = store.Int64(name); key && *key && **key > 0 && **key <= most) out = **key;
  };
  positive("public_good.yield_min_percent", 100, c.YieldMinPercent);
  positive("public_good.yield_min_mib", std::numeric_limits<int64_t>::max(), c.YieldMinMiB);
  positive("public_good.yield_quiet_seconds", std::numeric_limits<int64_t>::max(), c.YieldQuietSeconds);

  const auto cap = [](int64_t v) { return v == 0 || (v >= kMinTempCap && v <= kMaxTempCap); };
  std::optional<int64_t> envTemp;
  if (auto env = envValue("PUBLIC_GOOD_MAX_TEMP_C"); env && env->find_first_not_of("0123456789") == std::string::npos) {
    if (auto v = config::ParseInt64(*env); v && cap(*v)) envTemp = *v;
  }
  if (envTemp) {
    c.MaxTempC = *envTemp;
  } else if (fileTemp && *fileTemp && cap(**fileTemp)) {
    c.MaxTempC = **fileTemp;
  }
  return c;
}

}  // namespace zent::publicgood
