#include "configstore/store.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>

#include "base/env.h"
#include "base/text.h"

namespace zent::config {

namespace {

// A configuration file is a few levels deep. These bounds only stop a file
// whose aliases refer to themselves or multiply into an enormous tree from
// taking the process down when it is walked.
constexpr int kMaxDepth = 64;
constexpr int64_t kMaxNodes = 100'000;

bool withinBounds(const YAML::Node& n, int depth, int64_t& budget) {
  if (depth > kMaxDepth || --budget < 0) return false;
  if (n.IsMap()) {
    for (const auto& kv : n) {
      if (!withinBounds(kv.first, depth + 1, budget) || !withinBounds(kv.second, depth + 1, budget)) return false;
    }
  } else if (n.IsSequence()) {
    for (const auto& e : n) {
      if (!withinBounds(e, depth + 1, budget)) return false;
    }
  }
  return true;
}

const char* kindName(const YAML::Node& n) {
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  return "a single value";
}

// yaml-cpp's Node is a handle: assigning one Node to another writes through
// to the node the left side refers to. Handles that walk a tree are
// therefore only ever re-pointed with reset(), never assigned.

// The value under `key` in mapping `map`, letter case ignored; the last
// match wins, as it would if the file were read into a map one key at a time.
std::optional<YAML::Node> child(const YAML::Node& map, std::string_view key) {
  std::optional<YAML::Node> found;
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && EqualFoldASCII(kv.first.Scalar(), key)) found.emplace(kv.second);
  }
  return found;
}

// A deep copy with every mapping key lower-cased (later duplicates win).
YAML::Node lowered(const YAML::Node& n) {
  if (n.IsMap()) {
    YAML::Node out(YAML::NodeType::Map);
    for (const auto& kv : n) {
      if (kv.first.IsScalar()) out[ToLowerASCII(kv.first.Scalar())] = lowered(kv.second);
    }
    return out;
  }
  if (n.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& e : n) out.push_back(lowered(e));
    return out;
  }
  return YAML::Clone(n);
}

// Sets parts[i..] below `map` to `value`, turning whatever stands in the
// way into a mapping. `map` refers into the tree being built.
void put(YAML::Node map, const std::vector<std::string>& parts, size_t i, const std::string& value) {
  if (i + 1 == parts.size()) {
    map[parts[i]] = value;
    return;
  }
  if (!map[parts[i]].IsMap()) map[parts[i]] = YAML::Node(YAML::NodeType::Map);
  put(map[parts[i]], parts, i + 1, value);
}

Error notSingle(std::string_view key, const YAML::Node& n) {
  return Errorf("'{}' expected a single value, got {}", key, kindName(n));
}

}  // namespace

Result<Store> Store::Parse(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root.reset(YAML::Load(std::string(yaml_text)));
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  Store store;
  if (root.IsNull()) return store;
  if (!root.IsMap()) {
    return Fail(Errorf("yaml: line {}: the document is {}, not a mapping of keys to values",
                       root.Mark().line + 1, kindName(root)));
  }
  int64_t budget = kMaxNodes;
  if (!withinBounds(root, 0, budget)) {
    return Fail(Errorf("yaml: the document nests deeper than {} levels or grows past {} values through aliases",
                       kMaxDepth, kMaxNodes));
  }
  store.root_.reset(root);
  return store;
}

Store Store::Empty() { return Store(); }

void Store::Set(std::string_view dotted_key, std::string value) {
  overrides_[ToLowerASCII(dotted_key)] = std::move(value);
}

bool Store::overriddenBelow(const std::string& lowered_key) const {
  std::string prefix = lowered_key + ".";
  auto it = overrides_.lower_bound(prefix);
  return it != overrides_.end() && it->first.starts_with(prefix);
}

Store::Found Store::find(std::string_view dotted_key) const {
  Found f;
  std::string key = ToLowerASCII(dotted_key);
  std::vector<std::string> parts = Split(key, ".");
  {
    std::lock_guard lock(reads_->mu);
    reads_->keys.insert(parts);
  }
  if (auto it = overrides_.find(key); it != overrides_.end()) {
    f.overriding = &it->second;
    return f;
  }
  // An overriding value on a shorter key replaces everything below it.
  std::string prefix;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix += (i ? "." : "") + parts[i];
    if (overrides_.contains(prefix)) return f;
  }
  YAML::Node node = root_;
  for (const auto& part : parts) {
    if (!node.IsMap()) return f;
    auto next = child(node, part);
    if (!next || next->IsNull()) return f;
    node.reset(*next);
  }
  f.node = node;
  return f;
}

bool Store::IsSet(std::string_view dotted_key) const {
  return find(dotted_key).present() || overriddenBelow(ToLowerASCII(dotted_key));
}

std::optional<YAML::Node> Store::Get(std::string_view dotted_key) const {
  Found f = find(dotted_key);
  std::string key = ToLowerASCII(dotted_key);
  {
    std::lock_guard lock(reads_->mu);
    reads_->wholes.insert(Split(key, "."));
  }
  if (f.overriding) return YAML::Node(*f.overriding);
  if (!overriddenBelow(key)) {
    if (!f.node) return std::nullopt;
    return lowered(*f.node);
  }
  YAML::Node out = f.node && f.node->IsMap() ? lowered(*f.node) : YAML::Node(YAML::NodeType::Map);
  std::string prefix = key + ".";
  for (auto it = overrides_.lower_bound(prefix); it != overrides_.end() && it->first.starts_with(prefix); ++it) {
    put(out, Split(std::string_view(it->first).substr(prefix.size()), "."), 0, it->second);
  }
  return out;
}

Result<std::optional<std::string>> Store::scalar(std::string_view dotted_key) const {
  Found f = find(dotted_key);
  if (f.overriding) return *f.overriding;
  if (overriddenBelow(ToLowerASCII(dotted_key))) {
    return Fail(Errorf("'{}' expected a single value, got a mapping", dotted_key));
  }
  if (!f.node) return std::nullopt;
  if (!f.node->IsScalar()) return Fail(notSingle(dotted_key, *f.node));
  return f.node->Scalar();
}

Result<std::optional<std::string>> Store::String(std::string_view dotted_key) const {
  return scalar(dotted_key);
}

Result<std::optional<int64_t>> Store::Int64(std::string_view dotted_key) const {
  auto text = scalar(dotted_key);
  if (!text) return Fail(text.error());
  if (!*text) return std::nullopt;
  if ((*text)->empty()) return int64_t{0};
  auto v = ParseInt64(**text);
  if (!v) return Fail(Wrapf(v.error(), "cannot parse '{}' as int: {}", dotted_key, v.error()));
  return *v;
}

Result<std::optional<bool>> Store::Bool(std::string_view dotted_key) const {
  auto text = scalar(dotted_key);
  if (!text) return Fail(text.error());
  if (!*text) return std::nullopt;
  if ((*text)->empty()) return false;
  auto v = ParseBool(**text);
  if (!v) {
    return Fail(Errorf("cannot parse '{}' as bool: strconv.ParseBool: parsing {}: invalid syntax", dotted_key,
                       Quote(**text)));
  }
  return *v;
}

Result<std::optional<std::vector<std::string>>> Store::Strings(std::string_view dotted_key) const {
  Found f = find(dotted_key);
  if (f.overriding) return Fields(*f.overriding);
  if (overriddenBelow(ToLowerASCII(dotted_key))) {
    return Fail(Errorf("'{}' expected a list, got a mapping", dotted_key));
  }
  if (!f.node) return std::nullopt;
  const YAML::Node& n = *f.node;
  if (n.IsScalar()) return Fields(n.Scalar());
  if (n.IsMap()) return Fail(Errorf("'{}' expected a list, got a mapping", dotted_key));
  std::vector<std::string> out;
  for (const auto& e : n) {
    if (e.IsNull()) {
      out.emplace_back();
    } else if (e.IsScalar()) {
      out.push_back(e.Scalar());
    } else {
      return Fail(Errorf("'{}' expected a list of single values, got {} inside", dotted_key, kindName(e)));
    }
  }
  return out;
}

Result<void> Store::Section(std::string_view dotted_key) const {
  Found f = find(dotted_key);
  if (f.overriding) return Fail(Errorf("'{}' expected a mapping, got a single value", dotted_key));
  if (f.node && !f.node->IsMap()) {
    return Fail(Errorf("'{}' expected a mapping, got {}", dotted_key, kindName(*f.node)));
  }
  return {};
}

bool Store::known(const Path& path) const {
  for (size_t n = 1; n <= path.size(); ++n) {
    if (reads_->wholes.contains(Path(path.begin(), path.begin() + static_cast<ptrdiff_t>(n)))) return true;
  }
  // The key itself, or the first read key that path is a prefix of: in the
  // set's order every key that starts with `path` follows `path` directly.
  auto it = reads_->keys.lower_bound(path);
  return it != reads_->keys.end() && it->size() >= path.size() && std::equal(path.begin(), path.end(), it->begin());
}

void Store::collectUnread(const YAML::Node& map, Path& lowered, const std::string& written,
                          std::vector<std::string>& out) const {
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    std::string path = written.empty() ? key : written + "." + key;
    lowered.push_back(ToLowerASCII(key));
    if (!known(lowered)) {
      out.push_back(std::move(path));
    } else if (kv.second.IsMap()) {
      collectUnread(kv.second, lowered, path, out);
    }
    lowered.pop_back();
  }
}

std::vector<std::string> Store::Unread() const {
  std::vector<std::string> out;
  Path lowered;
  std::lock_guard lock(reads_->mu);
  collectUnread(root_, lowered, "", out);
  return out;
}

std::optional<bool> ParseBool(std::string_view text) {
  // Go's strconv.ParseBool words first; then YAML 1.1's, in the three
  // letter cases a YAML 1.1 reader accepts.
  static constexpr std::string_view kTrue[] = {"1", "t", "T"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F"};
  for (auto w : kTrue) {
    if (text == w) return true;
  }
  for (auto w : kFalse) {
    if (text == w) return false;
  }
  // Lower case, upper case, or a capital and then lower case.
  std::string lower = ToLowerASCII(text);
  bool upper = text.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
  bool capitalised = !text.empty() && text.substr(1) == std::string_view(lower).substr(1);
  if (!upper && !capitalised) return std::nullopt;
  static constexpr std::string_view kTrueWords[] = {"true", "y", "yes", "on"};
  static constexpr std::string_view kFalseWords[] = {"false", "n", "no", "off"};
  for (auto w : kTrueWords) {
    if (lower == w) return true;
  }
  for (auto w : kFalseWords) {
    if (lower == w) return false;
  }
  return std::nullopt;
}

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return Fail(Errorf("strconv.ParseInt: parsing {}: invalid syntax", Quote(text)));
  // Accumulate as a negative number: its range is one larger.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v < (kMin + d) / 10) return Fail(Errorf("strconv.ParseInt: parsing {}: value out of range", Quote(text)));
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return Fail(Errorf("strconv.ParseInt: parsing {}: value out of range", Quote(text)));
    v = -v;
  }
  return v;
}

std::optional<std::string> LookupEnv(std::string_view name) { return zent::LookupEnv(name); }

}  // namespace zent::config
