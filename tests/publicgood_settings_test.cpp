#include "publicgood/settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <utility>

#include "support/support.h"

namespace zent::publicgood {
namespace {

using IDs = std::vector<std::string>;
using testing::ScopedEnv;

constexpr const char* kVariables[] = {"PUBLIC_GOOD_ENABLED", "PUBLIC_GOOD_YIELD", "PUBLIC_GOOD_MODE", "PUBLIC_GOOD_ROTATE_MINUTES",
                                      "PUBLIC_GOOD_PROVIDERS", "PUBLIC_GOOD_MAX_TEMP_C"};

TEST(PublicGoodCanonical, NamesInAnyCase) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"fah", "fah"},           {" Folding@Home ", "fah"}, {"FOLDINGATHOME", "fah"},
      {"mining", "zent-mining"}, {"ZentMining", "zent-mining"}, {"zent-mining", "zent-mining"},
      {"BOINC", "boinc"},       {"folding", std::nullopt}, {"", std::nullopt},
      {"zent_mining", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.in), c.want) << c.in;
}

TEST(PublicGoodParseMode, OnlyRotateWordsRotate) {
  EXPECT_EQ(ParseMode(" Rotate "), "rotation");
  EXPECT_EQ(ParseMode("ROTATION"), "rotation");
  for (auto m : {"", "priority", "rotating", "round-robin"}) EXPECT_EQ(ParseMode(m), "priority") << m;
}

TEST(PublicGoodDetail, SplitNormalizeAtoiEnvBool) {
  EXPECT_EQ(detail::splitIDs("fah, mining,fah"), IDs({"fah", "mining", "fah"}));
  EXPECT_EQ(detail::splitIDs(" ,\t, "), IDs{});
  // Entries may themselves hold several names; repeats and unknown names go.
  EXPECT_EQ(detail::normalize({"boinc", "Folding@home mining", "fah", "bitcoin", "zentmining"}),
            IDs({"boinc", "fah", "zent-mining"}));

  EXPECT_EQ(detail::atoi("15"), 15);
  for (auto v : {"", "+5", "-5", "5m", "1 5", " 5", "99999999999999999999"}) EXPECT_EQ(detail::atoi(v), 0) << v;

  for (auto v : {"0", "no", " No ", "OFF", "False"}) EXPECT_FALSE(detail::envBool(v)) << v;
  for (auto v : {"n", "1", "yes", "f", "disabled"}) EXPECT_TRUE(detail::envBool(v)) << v;
}

TEST(PublicGoodConfig, EveryFallsBackToAnHourAndDoesNotOverflow) {
  using std::chrono::minutes;
  EXPECT_EQ(Config{.EveryMin = 15}.Every(), minutes(15));
  EXPECT_EQ(Config{.EveryMin = 0}.Every(), minutes(60));
  EXPECT_EQ(Config{.EveryMin = -3}.Every(), minutes(60));
  EXPECT_EQ(Config{.EveryMin = std::numeric_limits<int64_t>::max()}.Every(), std::chrono::nanoseconds::max());
}

TEST(PublicGoodLoad, YieldToTheOwnersProgramsKeysAndVariable) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* env;  // PUBLIC_GOOD_YIELD, or null
    bool yield;
    int64_t percent, mib, quiet;
  } cases[] = {
      {"defaults", "", nullptr, true, 10, 256, 60},
      {"keys", "public_good: {Yield_To_Apps: off, yield_min_percent: 25, yield_min_mib: 1024, yield_quiet_seconds: 5}\n",
       nullptr, false, 25, 1024, 5},
      {"the variable wins", "public_good: {yield_to_apps: false}\n", "yes", true, 10, 256, 60},
      {"and turns it off", "", " OFF ", false, 10, 256, 60},
      {"out of range or unreadable gives the default",
       "public_good: {yield_to_apps: sometimes, yield_min_percent: 101, yield_min_mib: 0, yield_quiet_seconds: -1}\n",
       "  ", true, 10, 256, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("PUBLIC_GOOD_YIELD", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    auto store = config::Store::Parse(c.yaml);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    Config got = Load(*store);
    EXPECT_EQ(got.YieldToApps, c.yield);
    EXPECT_EQ(got.YieldMinPercent, c.percent);
    EXPECT_EQ(got.YieldMinMiB, c.mib);
    EXPECT_EQ(got.YieldQuietSeconds, c.quiet);
  }
}

TEST(PublicGoodLoad, TemperatureCapKeyAndVariable) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* env;  // PUBLIC_GOOD_MAX_TEMP_C, or null
    int64_t want;
  } cases[] = {
      {"off by default", "", nullptr, 0},
      {"the key", "public_good: {max_temp_c: 83}\n", nullptr, 83},
      {"the range's ends", "public_good: {max_temp_c: 100}\n", "50", 50},
      {"the variable turns it off", "public_good: {max_temp_c: 83}\n", " 0 ", 0},
      {"out of range gives the key", "public_good: {max_temp_c: 83}\n", "49", 83},
      {"not plain digits gives the key", "public_good: {max_temp_c: 83}\n", "+70", 83},
      {"a key out of range is off", "public_good: {max_temp_c: 101}\n", "", 0},
      {"a key below the range is off", "public_good: {max_temp_c: 30}\n", "99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("PUBLIC_GOOD_MAX_TEMP_C", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    auto store = config::Store::Parse(c.yaml);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    EXPECT_EQ(Load(*store).MaxTempC, c.want);
  }
}

TEST(PublicGoodLoad, KeysVariablesAndDefaults) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::pair<const char*, const char*>> env;
    bool enabled;
    const char* mode;
    int64_t every;
    IDs ids;
  } cases[] = {
      {"defaults", "", {}, true, "priority", 60, {"zent-mining", "fah"}},
      {"keys",
       "Public_Good:\n  Enabled: no\n  mode: Rotate\n  rotate_minutes: \"20\"\n  providers: [fah, BOINC, fah]\n",
       {},
       false,
       "rotation",
       20,
       {"fah", "boinc"}},
      {"a single text is split", "public_good: {providers: \"fah mining\"}\n", {}, true, "priority", 60,
       {"fah", "zent-mining"}},
      {"an empty list means no providers", "public_good: {providers: []}\n", {}, true, "priority", 60, {}},
      {"a key with no value is missing", "public_good: {providers: , rotate_minutes: -5}\n", {}, true, "priority",
       60, {"zent-mining", "fah"}},
      {"variables win",
       "public_good: {enabled: false, mode: rotation, rotate_minutes: 20, providers: [boinc]}\n",
       {{"PUBLIC_GOOD_ENABLED", " n "},
        {"PUBLIC_GOOD_MODE", "Priority"},
        {"PUBLIC_GOOD_ROTATE_MINUTES", "15"},
        {"PUBLIC_GOOD_PROVIDERS", "fah, mining,fah"}},
       true,
       "priority",
       15,
       {"fah", "zent-mining"}},
      {"a rotation that is not plain digits is ignored", "public_good: {rotate_minutes: 20}\n",
       {{"PUBLIC_GOOD_ROTATE_MINUTES", "+5"}}, true, "priority", 20, {"zent-mining", "fah"}},
      {"and falls back to an hour", "", {{"PUBLIC_GOOD_ROTATE_MINUTES", "5m"}}, true, "priority", 60,
       {"zent-mining", "fah"}},
      {"no known name gives no providers", "", {{"PUBLIC_GOOD_PROVIDERS", "bitcoin"}}, true, "priority", 60, {}},
      {"Folding@home in any case", "", {{"PUBLIC_GOOD_PROVIDERS", "FOLDING@HOME"}}, true, "priority", 60, {"fah"}},
      {"blank variables leave the keys", "public_good: {enabled: off, mode: rotate}\n",
       {{"PUBLIC_GOOD_ENABLED", "  "}, {"PUBLIC_GOOD_MODE", ""}, {"PUBLIC_GOOD_PROVIDERS", " "}}, false, "rotation",
       60, {"zent-mining", "fah"}},
      {"No is false", "", {{"PUBLIC_GOOD_ENABLED", "No"}, {"PUBLIC_GOOD_MODE", "Rotate"}}, false, "rotation", 60,
       {"zent-mining", "fah"}},
      // The loader never fails: unreadable values give the defaults.
      {"unreadable values", "public_good: {enabled: maybe, mode: [a], rotate_minutes: soon, providers: {a: b}}\n",
       {}, true, "priority", 60, {"zent-mining", "fah"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every variable the loader reads is set or cleared, so the host's cannot leak in.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (std::string_view name : kVariables) {
      std::optional<std::string> value;
      for (const auto& [n, v] : c.env) {
        if (n == name) value = v;
      }
      env.push_back(std::make_unique<ScopedEnv>(std::string(name), value));
    }
    auto store = config::Store::Parse(c.yaml);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    Config got = Load(*store);
    EXPECT_EQ(got.Enabled, c.enabled);
    EXPECT_EQ(got.Mode, c.mode);
    EXPECT_EQ(got.EveryMin, c.every);
    EXPECT_EQ(got.IDs, c.ids);
  }
}

}  // namespace
}  // namespace zent::publicgood
