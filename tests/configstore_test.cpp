#include "configstore/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

namespace zent::config {
namespace {

Store parse(std::string_view text) {
  auto s = Store::Parse(text);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : Store::Empty();
}

TEST(StoreParse, EmptyDocumentsAreEmptyStores) {
  for (std::string_view text : {"", "# only a comment\n", "---\n", "~\n"}) {
    SCOPED_TRACE(text);
    Store s = parse(text);
    EXPECT_FALSE(s.IsSet("server_endpoint"));
  }
}

TEST(StoreParse, RejectsWhatIsNotOneMapping) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"a: [1\nb: {", "yaml-cpp: error at line 2, column 2: end of sequence flow not found"},
      {"- a\n- b\n", "yaml: line 1: the document is a list, not a mapping of keys to values"},
      {"# note\nhello\n", "yaml: line 2: the document is a single value, not a mapping of keys to values"},
      // An alias inside its own anchor makes a cycle; walking it must not recurse forever.
      {"a: &x [1, *x]\n", "nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Store::Parse(c.text);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
  }
}

TEST(StoreParse, RejectsAliasesThatMultiplyIntoAHugeTree) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) text += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  EXPECT_FALSE(Store::Parse(text).has_value());
}

TEST(Store, KeysMatchWithoutLetterCaseAndLaterDuplicatesWin) {
  Store s = parse("FAH:\n  Enabled: false\n  TEAM_ID: 7\nfah:\n  data_dir: first\nFah:\n  data_dir: second\n");
  // Two spellings of one section: the later one wins as a whole.
  EXPECT_FALSE(s.IsSet("fah.enabled"));
  EXPECT_EQ(*s.String("fah.data_dir").value(), "second");
  Store t = parse("FAH: {Enabled: false, TEAM_ID: 7}\n");
  EXPECT_TRUE(t.IsSet("fah.enabled"));
  EXPECT_TRUE(t.IsSet("Fah.Team_Id"));
  EXPECT_EQ(*t.Int64("fah.team_id").value(), 7);
  EXPECT_EQ(*t.Bool("fah.enabled").value(), false);
}

TEST(Store, IsSetNeedsAValue) {
  Store s = parse("a:\nb: ~\nc: null\nd: \"\"\ne: []\nf: {}\ng: \"null\"\nsec: 5\n");
  for (auto key : {"a", "b", "c", "missing", "sec.inner"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(s.IsSet(key));
    EXPECT_FALSE(s.Get(key).has_value());
  }
  for (auto key : {"d", "e", "f", "g", "sec"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(s.IsSet(key));
  }
  EXPECT_EQ(*s.String("g").value(), "null");
}

TEST(Store, OverridingValuesWinOverTheFile) {
  Store s = parse("server_endpoint: https://file.example/pool-api\npublic_good: {Mode: rotate, enabled: false}\n");
  s.Set("Server_Endpoint", "https://flag.example/pool-api");
  s.Set("private_key_path", "");
  s.Set("public_good.mode", "priority");
  EXPECT_EQ(*s.String("server_endpoint").value(), "https://flag.example/pool-api");
  // An empty overriding value still counts as set.
  EXPECT_TRUE(s.IsSet("private_key_path"));
  EXPECT_EQ(*s.String("private_key_path").value(), "");

  // A section reads with its overriding values merged in.
  auto pg = s.Get("PUBLIC_GOOD");
  ASSERT_TRUE(pg.has_value());
  ASSERT_TRUE(pg->IsMap());
  EXPECT_EQ((*pg)["mode"].as<std::string>(), "priority");
  EXPECT_EQ((*pg)["enabled"].as<std::string>(), "false");
  EXPECT_EQ(pg->size(), 2u);

  // An overriding value on a section hides everything the file nests below it.
  s.Set("public_good", "off");
  EXPECT_FALSE(s.IsSet("public_good.enabled"));
  EXPECT_FALSE(s.Section("public_good").has_value());

  // Overriding a key below a section the file lacks creates the section.
  Store e = Store::Empty();
  e.Set("mining.pool", "local");
  EXPECT_TRUE(e.IsSet("mining"));
  EXPECT_TRUE(e.Section("mining").has_value());
  EXPECT_EQ((*e.Get("mining"))["pool"].as<std::string>(), "local");
}

TEST(Store, GetReturnsACopy) {
  Store s = parse("a: {b: 1}\n");
  auto n = s.Get("a");
  ASSERT_TRUE(n.has_value());
  (*n)["b"] = 2;
  EXPECT_EQ(*s.Int64("a.b").value(), 1);
}

// A reader's result against a row: the value, or exactly the error `err`.
template <typename T>
void expectRead(const char* key, const Result<std::optional<T>>& r, const std::optional<T>& want, const char* err) {
  SCOPED_TRACE(key);
  if (err) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), err);
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, want);
  }
}

// One row per value a reader meets: the reader's result, or a piece of its error.
TEST(Store, TypedReadersAreLenientButRejectTheWrongKind) {
  Store s = parse(
      "quoted_num: \"8192\"\n"
      "num: -42\n"
      "empty: \"\"\n"
      "word: lots\n"
      "float: 1.50\n"
      "big: 9223372036854775808\n"
      "yes_word: Yes\n"
      "on_upper: ON\n"
      "t_letter: t\n"
      "one: 1\n"
      "two: 2\n"
      "maybe: maybe\n"
      "mixed: tRUE\n"
      "list: [a, b]\n"
      "map: {k: v}\n"
      "fields: \" fah  mining \"\n"
      "nested: [a, [b]]\n"
      "with_null: [a, ~]\n");

  struct StringCase {
    const char* key;
    std::optional<std::string> want;
    const char* err;
  } strings[] = {
      {"quoted_num", "8192", nullptr},
      {"float", "1.50", nullptr},
      {"yes_word", "Yes", nullptr},
      {"missing", std::nullopt, nullptr},
      {"list", {}, "'list' expected a single value, got a list"},
      {"map", {}, "'map' expected a single value, got a mapping"},
  };
  for (const auto& c : strings) expectRead(c.key, s.String(c.key), c.want, c.err);

  struct IntCase {
    const char* key;
    std::optional<int64_t> want;
    const char* err;
  } ints[] = {
      {"quoted_num", 8192, nullptr},
      {"num", -42, nullptr},
      {"empty", 0, nullptr},
      {"missing", std::nullopt, nullptr},
      {"word", {}, "cannot parse 'word' as int: strconv.ParseInt: parsing \"lots\": invalid syntax"},
      {"float", {}, "cannot parse 'float' as int: strconv.ParseInt: parsing \"1.50\": invalid syntax"},
      {"big", {}, "cannot parse 'big' as int: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"list", {}, "'list' expected a single value, got a list"},
  };
  for (const auto& c : ints) expectRead(c.key, s.Int64(c.key), c.want, c.err);

  struct BoolCase {
    const char* key;
    std::optional<bool> want;
    const char* err;
  } bools[] = {
      {"yes_word", true, nullptr},
      {"on_upper", true, nullptr},
      {"t_letter", true, nullptr},
      {"one", true, nullptr},
      {"empty", false, nullptr},
      {"missing", std::nullopt, nullptr},
      {"two", {}, "cannot parse 'two' as bool: strconv.ParseBool: parsing \"2\": invalid syntax"},
      {"maybe", {}, "cannot parse 'maybe' as bool: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"mixed", {}, "cannot parse 'mixed' as bool: strconv.ParseBool: parsing \"tRUE\": invalid syntax"},
      {"map", {}, "'map' expected a single value, got a mapping"},
  };
  for (const auto& c : bools) expectRead(c.key, s.Bool(c.key), c.want, c.err);

  using List = std::vector<std::string>;
  EXPECT_EQ(s.Strings("list").value(), List({"a", "b"}));
  EXPECT_EQ(s.Strings("fields").value(), List({"fah", "mining"}));
  EXPECT_EQ(s.Strings("with_null").value(), List({"a", ""}));
  EXPECT_EQ(s.Strings("missing").value(), std::nullopt);
  EXPECT_EQ(s.Strings("map").error().Message(), "'map' expected a list, got a mapping");
  EXPECT_EQ(s.Strings("nested").error().Message(), "'nested' expected a list of single values, got a list inside");

  EXPECT_TRUE(s.Section("missing").has_value());
  EXPECT_TRUE(s.Section("map").has_value());
  EXPECT_EQ(s.Section("list").error().Message(), "'list' expected a mapping, got a list");
  EXPECT_EQ(s.Section("num").error().Message(), "'num' expected a mapping, got a single value");
}

// A key counts as known once read, at any depth: a typo inside a section is
// listed by its full path as written, and a key read whole (Get) covers
// everything below it.
TEST(Store, UnreadListsKeysNobodyReadAtEveryDepth) {
  Store s = parse(
      "Known: 1\n"
      "typo: 2\n"
      "fah: {Team_ID: 3, TeamID: 4, deeper: {enabled: 1, x: 2}}\n"
      "timeshare: {slot_minute: 3}\n"
      "network: {anything: {at: all}}\n"
      "stray: {a: {b: 1}}\n"
      "fah.team_id: 5\n"
      "empty: {}\n");
  (void)s.String("known");
  (void)s.Int64("fah.team_id");
  (void)s.Bool("fah.deeper.enabled");
  (void)s.Int64("timeshare.slot_minutes");
  (void)s.Get("network");
  (void)s.Section("empty");
  EXPECT_EQ(s.Unread(), (std::vector<std::string>{"typo", "fah.TeamID", "fah.deeper.x", "timeshare.slot_minute",
                                                  "stray", "fah.team_id"}));
}

TEST(ParseBool, AcceptsGoAndYAMLWordsInTheirLetterCases) {
  for (auto w : {"1", "t", "T", "true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    EXPECT_EQ(ParseBool(w), true) << w;
  }
  for (auto w : {"0", "f", "F", "false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    EXPECT_EQ(ParseBool(w), false) << w;
  }
  for (auto w : {"", "2", "tRue", "yEs", "enabled", " true", "truee"}) {
    EXPECT_EQ(ParseBool(w), std::nullopt) << w;
  }
}

TEST(ParseInt64, SignDigitsAndRange) {
  EXPECT_EQ(ParseInt64("+5").value(), 5);
  EXPECT_EQ(ParseInt64("-0").value(), 0);
  EXPECT_EQ(ParseInt64("9223372036854775807").value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseInt64("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt64("12x").error().Message(), "strconv.ParseInt: parsing \"12x\": invalid syntax");
  for (auto bad : {"", "+", "-", " 1", "1 ", "0x10", "1_000"}) {
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseInt64("-9223372036854775809").error().Message(),
            "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range");
}

}  // namespace
}  // namespace zent::config
