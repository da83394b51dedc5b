// Which idle ("public-good") providers the worker runs and how it picks
// among them: read from the `public_good` keys of config.yaml, each
// overridden by its PUBLIC_GOOD_* environment variable when that is not
// blank. Reading never fails: a value that cannot be used gives the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configstore/store.h"

namespace zent::publicgood {

// The temperature caps the owner may set, in °C.
inline constexpr int64_t kMinTempCap = 50;
inline constexpr int64_t kMaxTempCap = 100;

// Canonical provider IDs.
inline constexpr std::string_view kMiningID = "zent-mining";
inline constexpr std::string_view kFAHID = "fah";
inline constexpr std::string_view kBOINCID = "boinc";

struct Config {
  bool Enabled = false;
  std::string Mode;  // "priority" or "rotation"
  int64_t EveryMin = 0;
  // Wanted providers in priority order: canonical IDs, no duplicates.
  std::vector<std::string> IDs;
  // Idle work steps aside while the owner's own programs use the GPU: one
  // foreign process at or over YieldMinPercent of the GPU, or a foreign
  // compute process holding YieldMinMiB of its memory, counts; idle work
  // comes back after YieldQuietSeconds without one.
  bool YieldToApps = true;
  int64_t YieldMinPercent = 10;
  int64_t YieldMinMiB = 256;
  int64_t YieldQuietSeconds = 60;
  // Idle work also steps aside while the card is at or above MaxTempC, and
  // comes back once it has been 5 °C cooler for YieldQuietSeconds; 0 is no
  // cap. Paid jobs are never capped: the coordinator sold that time.
  int64_t MaxTempC = 0;

  // The rotation period: EveryMin minutes, or 60 minutes when EveryMin is
  // not above 0.
  std::chrono::nanoseconds Every() const;
};

// public_good.enabled / PUBLIC_GOOD_ENABLED: default true.
// public_good.mode / PUBLIC_GOOD_MODE: through ParseMode, default "priority".
// public_good.rotate_minutes / PUBLIC_GOOD_ROTATE_MINUTES: default 60; the
//   key's value when above 0, the variable's when it is plain digits above 0.
// public_good.providers / PUBLIC_GOOD_PROVIDERS: default mining, then
//   Folding@home, only when the variable is blank and the key missing; a key
//   set to an empty list means no providers.
// public_good.yield_to_apps / PUBLIC_GOOD_YIELD: default true.
// public_good.yield_min_percent (1 to 100, default 10), yield_min_mib
//   (default 256) and yield_quiet_seconds (default 60): a value out of range
//   gives the default.
// public_good.max_temp_c / PUBLIC_GOOD_MAX_TEMP_C: 0 (no cap), or from
//   kMinTempCap to kMaxTempCap; the variable's value when it is plain digits
//   in that range (0 included), else the key's when in range.
Config Load(const config::Store& store);

// The canonical ID for a provider name in any letter case ("Folding@home"
// gives "fah"), or nullopt for a name no provider answers to.
std::optional<std::string> Canonical(std::string_view id);

// "rotation" for "rotation" or "rotate" in any case, else "priority".
std::string ParseMode(std::string_view mode);

namespace detail {

// Pieces between commas and white space, empty ones dropped.
std::vector<std::string> splitIDs(std::string_view v);
// Every piece of every entry made canonical; unknown names and repeats are
// dropped, the order of first appearance kept.
std::vector<std::string> normalize(const std::vector<std::string>& ids);
// Decimal digits only; anything else (a sign, a blank, a letter) or a value
// too large for 64 bits gives 0.
int64_t atoi(std::string_view v);
// "0", "no", "off" and "false" in any case, blanks around them ignored, are
// false; every other value is true.
bool envBool(std::string_view v);

}  // namespace detail

}  // namespace zent::publicgood
