// The settings the worker reads at start: the parsed config.yaml, with a few
// overriding values that the start-up code chose from flags and environment
// variables, and lenient readers that turn YAML scalars into typed values.
//
// Keys are dotted paths ("fah.team_id") and match without regard to ASCII
// letter case at every level, so "fah.enabled" finds `FAH: {Enabled: x}`.
// When one mapping holds the same key in two letter cases (or twice), the
// later one in the document wins.
//
// Lenient reading:
// - a text setting takes any scalar as written ("1.50", "yes", "8192");
// - a number setting takes an integer or a text that reads as one ("8192"
//   in quotes): an optional sign and decimal digits; empty text reads as 0;
// - a boolean setting takes 1, t, T, TRUE, true, True, 0, f, F, FALSE,
//   false, False and the YAML 1.1 words y, yes, on, n, no, off, each in
//   lower case, upper case or with a capital first letter; empty text reads
//   as false;
// - a list setting takes a sequence of scalars, or one scalar split at white
//   space.
// A list or mapping where a single value belongs, a mapping where a list
// belongs, and a text that does not read as the wanted type are errors.
// A key with no value (`key:` or `key: ~`) counts as missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace zent::config {

class Store {
 public:
  // One YAML mapping; an empty document (or one of comments only) is an
  // empty store. Malformed YAML and a document that is not a mapping are
  // errors.
  static Result<Store> Parse(std::string_view yaml_text);
  static Store Empty();

  // An overriding value that wins over the file for `dotted_key` and, when
  // the file nests keys below it, over those too.
  void Set(std::string_view dotted_key, std::string value);

  // The key is present with a value (overriding or from the file).
  bool IsSet(std::string_view dotted_key) const;

  // A copy of the value at `dotted_key` with overriding values merged in and
  // mapping keys lower-cased; nullopt when the key is missing or has no
  // value.
  std::optional<YAML::Node> Get(std::string_view dotted_key) const;

  // Typed readers: nullopt when the key is missing or has no value.
  Result<std::optional<std::string>> String(std::string_view dotted_key) const;
  Result<std::optional<int64_t>> Int64(std::string_view dotted_key) const;
  Result<std::optional<bool>> Bool(std::string_view dotted_key) const;
  Result<std::optional<std::vector<std::string>>> Strings(std::string_view dotted_key) const;
  // Fails when `dotted_key` holds something other than a mapping; a missing
  // key or one with no value is fine.
  Result<void> Section(std::string_view dotted_key) const;

  // The file's keys that no reader above has looked at, at every depth, as
  // dotted paths written as in the file and in the file's order: settings
  // nobody reads, such as a typo at the top ("server_endpointt") or inside a
  // section ("fah.teamid"). A key counts as read when a reader asked for it
  // or for a key below it; Get reads a key with everything below it. Below
  // an unread key nothing more is listed. The worker knows a key by reading
  // it, so a new setting needs no list of its own.
  std::vector<std::string> Unread() const;

 private:
  // What stands at a key: nothing, an overriding text, or a file node.
  struct Found {
    const std::string* overriding = nullptr;
    std::optional<YAML::Node> node;  // never a null node
    bool present() const { return overriding != nullptr || node.has_value(); }
  };
  Found find(std::string_view dotted_key) const;
  bool overriddenBelow(const std::string& lowered_key) const;
  Result<std::optional<std::string>> scalar(std::string_view dotted_key) const;

  YAML::Node root_{YAML::NodeType::Map};
  std::map<std::string, std::string> overrides_;  // lower-cased dotted keys
  using Path = std::vector<std::string>;  // lower-cased parts of a dotted key
  // The keys readers asked for, and those read whole with everything below
  // them (Get); shared by copies.
  struct Reads {
    std::mutex mu;
    std::set<Path> keys;
    std::set<Path> wholes;
  };
  bool known(const Path& path) const;  // reads_->mu held
  void collectUnread(const YAML::Node& map, Path& lowered, const std::string& written,
                     std::vector<std::string>& out) const;
  std::shared_ptr<Reads> reads_ = std::make_shared<Reads>();
};

// The boolean words listed above; nullopt for any other text.
std::optional<bool> ParseBool(std::string_view text);

// An optional sign and decimal digits, with Go's strconv.ParseInt wording
// for failures: `strconv.ParseInt: parsing "12x": invalid syntax` and
// `... value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// The value of an environment variable, or nullopt when it does not exist.
std::optional<std::string> LookupEnv(std::string_view name);

}  // namespace zent::config
