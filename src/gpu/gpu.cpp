#include "gpu/gpu.h"

#include <array>
#include <cstdlib>
#include <limits>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "gpu/csv.h"
#include "process/process.h"

namespace zent::gpu {

namespace {

// Go's strconv.ParseInt(s, 10, 64) / ParseUint(s, 10, 64): an optional sign
// (signed only) and decimal digits, nothing else, no overflow.
std::optional<uint64_t> parseDigits(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  constexpr uint64_t maxPos = std::numeric_limits<int64_t>::max();
  auto v = parseDigits(s, neg ? maxPos + 1 : maxPos);
  if (!v) return std::nullopt;
  if (neg) return *v == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*v);
  return static_cast<int64_t>(*v);
}

std::optional<uint64_t> parseUint64(std::string_view s) {
  return parseDigits(s, std::numeric_limits<uint64_t>::max());
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string envOr(const char* name, std::string_view fallback) {
  auto v = zent::LookupEnv(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

}  // namespace

namespace detail {

std::optional<Card> parseNVIDIALine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return std::nullopt;
  std::vector<std::string> parts = Split(line, ",");
  if (parts.size() < 2) return std::nullopt;
  Card c;
  std::string mem;
  if (parts.size() >= 3) {
    c.Driver = trimmed(parts.back());
    mem = trimmed(parts[parts.size() - 2]);
    std::string name;
    for (size_t i = 0; i + 2 < parts.size(); ++i) {
      if (i > 0) name += ',';
      name += parts[i];
    }
    c.Model = trimmed(name);
  } else {
    mem = trimmed(parts[1]);
    c.Model = trimmed(parts[0]);
  }
  auto mb = parseInt64(mem);
  if (!mb || *mb <= 0 || c.Model.empty() || ignoreAdapter(c.Model)) return std::nullopt;
  c.VRAMMB = *mb;
  return c;
}

bool nvidiaModel(std::string_view name) {
  std::string lower = ToLowerASCII(name);
  for (std::string_view brand : {"nvidia", "geforce", "quadro", "tesla"}) {
    if (lower.find(brand) != std::string::npos) return true;
  }
  for (const std::string& word : zent::Fields(lower)) {
    if (word.starts_with("rtx") || word.starts_with("gtx")) return true;
  }
  return false;
}

bool ignoreAdapter(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kVirtual = {
      "microsoft basic display", "microsoft remote display", "remote desktop", "virtual display",
      "indirect display",        "parsec virtual",           "orayidd",        "iddcx",
      "mirror driver",           "spacedesk",                "nomachine",      "gameviewer",
  };
  std::string lower = ToLowerASCII(name);
  for (std::string_view v : kVirtual) {
    if (lower.find(v) != std::string::npos) return true;
  }
  return false;
}

bool preferCard(const Card& c, const Card& best) {
  bool cNvidia = nvidiaModel(c.Model);
  if (cNvidia != nvidiaModel(best.Model)) return cNvidia;
  bool cMem = c.VRAMMB > 0;
  if (cMem != (best.VRAMMB > 0)) return cMem;
  return c.VRAMMB > best.VRAMMB;
}

int64_t mbFromBytes(uint64_t n) {
  if (n == 0) return 0;
  uint64_t mb = n >> 20;
  return mb == 0 ? 1 : static_cast<int64_t>(mb);
}

std::string field(std::span<const std::string> header, std::span<const std::string> record, std::string_view name) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (EqualFoldASCII(TrimSpace(header[i]), name) && i < record.size()) return trimmed(record[i]);
  }
  return "";
}

std::optional<Card> cardFromWMI(std::span<const std::string> header, std::span<const std::string> record) {
  Card c;
  c.Model = field(header, record, "Name");
  if (c.Model.empty() || ignoreAdapter(c.Model)) return std::nullopt;
  c.VRAMMB = mbFromBytes(parseUint64(field(header, record, "AdapterRAM")).value_or(0));
  c.Driver = field(header, record, "DriverVersion");
  c.Source = "wmi";
  return c;
}

std::string winJoin(std::string_view root, std::initializer_list<std::string_view> parts) {
  while (!root.empty() && root.back() == '\\') root.remove_suffix(1);
  std::string out(root);
  for (std::string_view p : parts) {
    out += '\\';
    out += p;
  }
  return out;
}

std::vector<nvidiaBin> nvidiaCommands(System system) {
  std::vector<nvidiaBin> bins{{"nvidia-smi", "nvidia-smi-path"}};
  if (system == System::Windows) {
    bins.push_back({winJoin(envOr("SystemRoot", "C:\\Windows"), {"System32", "nvidia-smi.exe"}),
                    "nvidia-smi-system32"});
    bins.push_back({winJoin(envOr("ProgramFiles", "C:\\Program Files"), {"NVIDIA Corporation", "NVSMI", "nvidia-smi.exe"}),
                    "nvidia-smi-nvsmi"});
  }
  return bins;
}

std::optional<std::string> askNVIDIA(const Context& ctx, const Runner& run, System system, Duration limit,
                                     const std::vector<std::string>& args,
                                     const std::function<bool(std::string_view)>& answers) {
  const Runner& runner = run ? run : Runner(ExecRun);
  for (const nvidiaBin& bin : nvidiaCommands(system)) {
    if (ctx.Done()) return std::nullopt;
    auto [runCtx, cancel] = WithTimeout(ctx, limit);
    Result<std::string> out = runner(runCtx, bin.path, args);
    cancel();
    if (out && answers(*out)) return bin.source;
  }
  return std::nullopt;
}

std::optional<Card> fromNVIDIA(const Context& ctx, const Runner& run, System system, Duration limit) {
  std::optional<Card> card;
  auto source = askNVIDIA(ctx, run, system, limit,
                          {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"},
                          [&](std::string_view out) { return (card = ParseNVIDIA(out)).has_value(); });
  if (!source) return std::nullopt;
  card->Source = *source;
  return card;
}

bool isAdapterSubkey(std::string_view name) {
  if (name.size() != 4) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace detail

std::optional<Card> ParseNVIDIA(std::string_view out) {
  std::optional<Card> best;
  for (const std::string& line : Split(out, "\n")) {
    auto c = detail::parseNVIDIALine(line);
    if (c && (!best || detail::preferCard(*c, *best))) best = std::move(c);
  }
  return best;
}

std::optional<Card> Best(std::span<const Card> cards) {
  std::optional<Card> best;
  for (const Card& card : cards) {
    Card c = card;
    c.Model = trimmed(c.Model);
    c.Driver = trimmed(c.Driver);
    if (c.Model.empty() || detail::ignoreAdapter(c.Model) || c.VRAMMB < 0) continue;
    if (!best || detail::preferCard(c, *best)) best = std::move(c);
  }
  return best;
}

std::optional<Card> CardFromRegistry(const RegAdapter& a) {
  Card c;
  c.Model = trimmed(a.Name);
  if (c.Model.empty() || detail::ignoreAdapter(c.Model)) return std::nullopt;
  c.VRAMMB = detail::mbFromBytes(a.MemoryBytes != 0 ? a.MemoryBytes : a.AdapterRAM);
  c.Driver = trimmed(a.Driver);
  c.Source = "registry";
  return c;
}

std::vector<Card> ParseWMIOutput(std::string_view out) {
  detail::CSVReader reader(out);
  std::optional<std::vector<std::string>> header;
  std::vector<Card> cards;
  while (auto rec = reader.Next()) {
    if (!*rec) continue;
    if (!header) {
      header = std::move(**rec);
      continue;
    }
    if (auto c = detail::cardFromWMI(*header, **rec)) cards.push_back(std::move(*c));
  }
  return cards;
}

Result<std::string> ExecRun(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  process::Options opts;
  opts.program = program;
  opts.args = args;
  opts.stdout_to = process::Stream::Capture;
  opts.window = process::Window::Hidden;
  process::Completion done = process::Run(ctx, opts);
  if (!done.ok()) return Fail(done.error);
  return std::move(done.out);
}

std::optional<Card> DetectWith(const Context& ctx, const Sources& s) {
  if (auto c = detail::fromNVIDIA(ctx, s.Run, detail::hostSystem())) return c;
  if (s.Registry) {
    if (auto cards = s.Registry->DisplayAdapters(ctx)) {
      if (auto c = Best(*cards)) {
        c->Source = "registry";
        return c;
      }
    }
  }
  if (s.WMI) {
    if (auto cards = s.WMI->Controllers(ctx)) {
      if (auto c = Best(*cards)) {
        c->Source = "wmi";
        return c;
      }
    }
  }
  return std::nullopt;
}

std::optional<Card> Detect() {
  auto [ctx, cancel] = WithTimeout(Background(), detail::kOverallLimit);
  auto card = DetectWith(ctx, DefaultSources());
  cancel();
  return card;
}

void Fill(Fields& f) { FillWith(f, Detect); }

void FillWith(Fields& f, const std::function<std::optional<Card>()>& detect) {
  f.Model = trimmed(f.Model);
  if (!f.Model.empty() && f.VRAMMB > 0) {
    f.Detect = "config";
    if (f.Driver.empty()) f.Driver = "unknown";
    return;
  }
  f.Detect = "none";
  const bool wantDriver = f.Driver.empty() || f.Driver == "unknown";
  if (auto card = detect()) {
    f.Detect = card->Source;
    if (f.Model.empty()) f.Model = card->Model;
    if (f.VRAMMB <= 0 && card->VRAMMB > 0) f.VRAMMB = card->VRAMMB;
    if (wantDriver && !card->Driver.empty()) f.Driver = card->Driver;
    log::Printf("{} {} {}MB driver {} ({}) / {} {} {}MB 驅動 {}（{}）", "detected gpu", card->Model, card->VRAMMB,
                card->Driver, card->Source, "偵測到顯示卡", card->Model, card->VRAMMB, card->Driver, card->Source);
  } else {
    f.Detect = "none";
    log::Printf("{} / {}",
                "No NVIDIA GPU was detected. Install or update the NVIDIA driver, then restart this program. If a GPU "
                "is present, set gpu_model and vram_mb in config.yaml.",
                "未偵測到 NVIDIA 顯示卡。請安裝或更新 NVIDIA 驅動程式後重新啟動本程式；若確定有顯示卡，可在 "
                "config.yaml 填寫 gpu_model 與 vram_mb。");
  }
  if (f.Model.empty()) f.Model = "undetected";
  if (f.VRAMMB <= 0) f.VRAMMB = 1;
  if (f.Driver.empty()) f.Driver = "unknown";
  if (f.Detect.empty()) f.Detect = "none";
}

}  // namespace zent::gpu
