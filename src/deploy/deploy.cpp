#include "deploy/deploy.h"

#include <map>
#include <optional>

#include "base/text.h"

namespace zent::deploy {

namespace {

// The keys the section knows, as a tree: a leaf has no children.
struct KeyTree {
  std::map<std::string, KeyTree, std::less<>> children;
};

KeyTree pinPairKeys() {
  KeyTree pin{{{"url", {}}, {"sha256", {}}}};
  return KeyTree{{{"windows", pin}, {"linux", pin}}};
}

const KeyTree& sectionKeys() {
  static const KeyTree tree = [] {
    KeyTree artifacts{{{"miner_package", pinPairKeys()}, {"rigel", pinPairKeys()}, {"fah_client", pinPairKeys()}}};
    return KeyTree{{{"mirrors", {}},
                    {"download_hosts", {}},
                    {"ca_file", {}},
                    {"earnings_url", {}},
                    {"fah_team_page", {}},
                    {"ledger_contract", {}},
                    {"chain_id", {}},
                    {"release_key", {}},
                    {"release_manifest", {}},
                    {"artifacts", artifacts}}};
  }();
  return tree;
}

// The first key of `node` (a mapping with lower-cased keys, as the store
// hands it out) that `known` does not list, as a dotted path below `path`.
std::optional<std::string> unknownKey(const YAML::Node& node, const KeyTree& known, const std::string& path) {
  if (!node.IsMap()) return std::nullopt;  // the typed readers judge leaves
  for (const auto& kv : node) {
    std::string key = kv.first.Scalar();
    std::string dotted = path + "." + key;
    auto it = known.children.find(key);
    if (it == known.children.end()) return dotted;
    if (it->second.children.empty()) continue;
    if (auto deeper = unknownKey(kv.second, it->second, dotted)) return deeper;
  }
  return std::nullopt;
}

// The host part of an absolute URL, with any port; empty when there is none.
std::string hostPort(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool isAddress(std::string_view s) { return s.size() == 42 && s.starts_with("0x") && isHex(s.substr(2)); }

// Empty, or segments of plain file-name characters joined by "/": the
// manifest's place can never climb out of a mirror's base nor name a host.
bool relativeURLPath(std::string_view p) {
  if (p.empty()) return true;
  for (std::string_view rest = p;;) {
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_';
      if (!ok) return false;
    }
    if (seg.size() == rest.size()) return true;
    rest.remove_prefix(seg.size() + 1);
  }
}

// Reads the section's values onto the built-in record, keeping the first
// error.
class Reader {
 public:
  explicit Reader(const config::Store& store) : store_(store) {}

  void text(std::string_view key, std::string& out) {
    auto r = store_.String(key);
    if (!r) return fail(r.error());
    if (*r) out = std::string(TrimSpace(**r));
  }
  void list(std::string_view key, std::vector<std::string>& out) {
    auto r = store_.Strings(key);
    if (!r) return fail(r.error());
    if (!*r) return;
    out.clear();
    for (const auto& v : **r) {
      if (!TrimSpace(v).empty()) out.emplace_back(TrimSpace(v));
    }
  }
  void number(std::string_view key, int64_t& out) {
    auto r = store_.Int64(key);
    if (!r) return fail(r.error());
    if (*r) out = **r;
  }
  void section(std::string_view key) {
    if (auto r = store_.Section(key); !r) fail(r.error());
  }
  void pins(std::string_view name, PinPair& pair) {
    std::string base = fmt::format("network.artifacts.{}", name);
    section(base);
    for (auto [os, pin] : {std::pair{"windows", &pair.Windows}, std::pair{"linux", &pair.Linux}}) {
      section(fmt::format("{}.{}", base, os));
      text(fmt::format("{}.{}.url", base, os), pin->URL);
      text(fmt::format("{}.{}.sha256", base, os), pin->SHA256);
    }
  }
  void fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  Error err() const { return err_; }

 private:
  const config::Store& store_;
  Error err_;
};

Error validate(const Network& n, const config::Store& store) {
  if (n.Mirrors.size() != 2) {
    return Errorf("network.mirrors: want exactly two mirror bases, got {}", n.Mirrors.size());
  }
  for (const auto& m : n.Mirrors) {
    if (!ToLowerASCII(m).starts_with("https://") || hostPort(m).empty()) {
      return Errorf("network.mirrors: {} is not an https URL", Quote(m));
    }
  }
  for (auto& h : n.DownloadHosts) {
    if (h.find_first_of(":/@") != std::string::npos) {
      return Errorf("network.download_hosts: {} is not a host name (no scheme, port or path)", Quote(h));
    }
  }
  if (!n.LedgerContract.empty() && !isAddress(n.LedgerContract)) {
    return Errorf("network.ledger_contract: {} is not 0x and 40 hexadecimal digits", Quote(n.LedgerContract));
  }
  if (!n.ReleaseKey.empty() && !isAddress(n.ReleaseKey)) {
    return Errorf("network.release_key: {} is not 0x and 40 hexadecimal digits", Quote(n.ReleaseKey));
  }
  if (!relativeURLPath(n.ReleaseManifest)) {
    return Errorf("network.release_manifest: {} is not a file path below the mirrors", Quote(n.ReleaseManifest));
  }
  if (store.IsSet("network.chain_id") && n.ChainID <= 0) {
    return Errorf("network.chain_id: {} is not above 0", n.ChainID);
  }
  return {};
}

}  // namespace

const Pin* PinPair::For(std::string_view goos) const {
  if (goos.empty() || goos == "windows") return &Windows;
  if (goos == "linux") return &Linux;
  return nullptr;
}

std::string Network::MirrorHost(size_t i) const { return i < Mirrors.size() ? hostPort(Mirrors[i]) : std::string(); }

Result<Network> Load(const config::Store& store) {
  Network n = Builtin();
  if (auto r = store.Section("network"); !r) return Fail(r.error());
  auto section = store.Get("network");
  if (!section) return n;
  if (auto key = unknownKey(*section, sectionKeys(), "network")) {
    return Fail(Errorf("network: unknown key {}", Quote(*key)));
  }

  Reader r(store);
  r.list("network.mirrors", n.Mirrors);
  r.list("network.download_hosts", n.DownloadHosts);
  for (auto& h : n.DownloadHosts) h = ToLowerASCII(h);
  r.text("network.ca_file", n.CAFile);
  r.text("network.earnings_url", n.EarningsURL);
  r.text("network.fah_team_page", n.FAHTeamPage);
  r.text("network.ledger_contract", n.LedgerContract);
  r.number("network.chain_id", n.ChainID);
  r.text("network.release_key", n.ReleaseKey);
  r.text("network.release_manifest", n.ReleaseManifest);
  r.section("network.artifacts");
  r.pins("miner_package", n.Pins.MinerPackage);
  r.pins("rigel", n.Pins.Rigel);
  r.pins("fah_client", n.Pins.FAHClient);
  if (Error err = r.err()) return Fail(err);
  if (Error err = validate(n, store)) return Fail(err);
  return n;
}

}  // namespace zent::deploy
