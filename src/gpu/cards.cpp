// Every card of the machine, and the one card a worker of its own serves.
#include <charconv>

#include "base/text.h"
#include "gpu/gpu.h"

namespace zent::gpu {

namespace {

const std::vector<std::string> kCardQuery{"--query-gpu=index,uuid,name,memory.total,driver_version",
                                          "--format=csv,noheader,nounits"};

// A whole count nvidia-smi printed ("[N/A]" and anything else: none).
std::optional<int64_t> count(std::string_view s) {
  s = TrimSpace(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<Card> parseCardLine(std::string_view line) {
  std::vector<std::string> parts = Split(TrimSpace(line), ",");
  if (parts.size() < 5) return std::nullopt;
  auto index = count(parts[0]);
  if (!index) return std::nullopt;
  Card c;
  c.Index = *index;
  std::string uuid(TrimSpace(parts[1]));
  // The UUID names folders and reaches every child's environment: anything
  // but letters, digits and dashes ("[N/A]", a path) is as good as none.
  if (detail::plainUUID(uuid)) c.UUID = std::move(uuid);
  // A model name may hold commas; the last two fields never do.
  std::vector<std::string_view> name(parts.begin() + 2, parts.end() - 2);
  for (size_t i = 0; i < name.size(); ++i) c.Model += (i > 0 ? "," : "") + std::string(name[i]);
  c.Model = std::string(TrimSpace(c.Model));
  c.VRAMMB = count(parts[parts.size() - 2]).value_or(0);
  c.Driver = std::string(TrimSpace(parts.back()));
  if (c.Model.empty()) return std::nullopt;
  return c;
}

// How an unknown card's error lists the cards there are.
std::string cardList(std::span<const Card> cards) {
  std::string out;
  for (const Card& c : cards) {
    if (c.Index < 0) continue;
    if (!out.empty()) out += ", ";
    out += CardNamed(c);
  }
  return out;
}

}  // namespace

namespace detail {

bool plainUUID(std::string_view uuid) {
  if (uuid.empty() || uuid.size() > 64) return false;
  for (char c : uuid) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace detail

std::vector<Card> ParseNVIDIACards(std::string_view out) {
  std::vector<Card> cards;
  for (const std::string& line : Split(out, "\n")) {
    if (auto c = parseCardLine(line)) cards.push_back(std::move(*c));
  }
  return cards;
}

Result<std::vector<Card>> ListCards(const Context& ctx, const Sources& s) {
  std::vector<Card> cards;
  auto source = detail::askNVIDIA(ctx, s.Run, detail::hostSystem(), detail::kCandidateLimit, kCardQuery,
                                  [&](std::string_view out) { return !(cards = ParseNVIDIACards(out)).empty(); });
  if (source) {
    for (Card& c : cards) c.Source = *source;
    return cards;
  }
  if (s.Registry) {
    if (auto adapters = s.Registry->DisplayAdapters(ctx)) {
      for (const Card& a : *adapters) {
        Card c = a;
        c.Model = std::string(TrimSpace(c.Model));
        c.Driver = std::string(TrimSpace(c.Driver));
        if (c.Model.empty() || detail::ignoreAdapter(c.Model)) continue;
        c.Source = "registry";
        cards.push_back(std::move(c));
      }
      if (!cards.empty()) return cards;
    }
  }
  return Fail(Error::New("no GPU was found (nvidia-smi lists no card) / 找不到顯示卡（nvidia-smi 沒有列出任何顯示卡）"));
}

Result<std::vector<Card>> ListCards() {
  auto [ctx, cancel] = WithTimeout(Background(), detail::kOverallLimit);
  auto cards = ListCards(ctx, DefaultSources());
  cancel();
  return cards;
}

Result<Card> PickCard(std::span<const Card> cards, std::string_view wanted) {
  wanted = TrimSpace(wanted);
  const auto index = count(wanted);
  for (const Card& c : cards) {
    if (c.Index < 0) continue;
    if (!(index ? c.Index == *index : (!c.UUID.empty() && EqualFoldASCII(c.UUID, wanted)))) continue;
    // The UUID names the card's folder, its lock and what its jobs may
    // use: two cards that report the same one cannot have a worker each.
    for (const Card& other : cards) {
      if (&other == &c || other.Index < 0 || c.UUID.empty() || !EqualFoldASCII(other.UUID, c.UUID)) continue;
      return Fail(Errorf("{0} and {1} report the same UUID {2}: no worker of its own can serve either; "
                         "run one worker without -gpu / {0} 與 {1} 回報相同的 UUID {2}：無法各自執行工作機；"
                         "請不帶 -gpu 執行一個工作機",
                         CardLabel(c), CardLabel(other), c.UUID));
    }
    return c;
  }
  std::string there = cardList(cards);
  if (there.empty()) {
    return Fail(Errorf("unknown GPU {0}: nvidia-smi lists no card to choose / 找不到顯示卡 {0}：nvidia-smi 沒有列出可選的顯示卡",
                       Quote(wanted)));
  }
  return Fail(Errorf("unknown GPU {0}; this machine has {1} / 找不到顯示卡 {0}；本機有 {1}", Quote(wanted), there));
}

std::string CardFolder(const Card& card) {
  return "gpu-" + (card.UUID.empty() ? std::to_string(card.Index) : card.UUID);
}

std::string CardLabel(const Card& card) {
  return "GPU " + (card.Index >= 0 ? std::to_string(card.Index) : std::string("?"));
}

std::string CardNamed(const Card& card) {
  std::string named = CardLabel(card);
  if (!card.UUID.empty()) named += " " + card.UUID;
  return named + " " + card.Model;
}

std::string CardLine(const Card& card) {
  auto known = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  return fmt::format("{}\t{}\t{}\t{}\t{}", card.Index >= 0 ? std::to_string(card.Index) : "-", known(card.UUID),
                     known(card.Model), card.VRAMMB > 0 ? fmt::format("{} MiB", card.VRAMMB) : "-",
                     known(card.Driver));
}

std::optional<Card> DetectCardWith(const Context& ctx, const Runner& run, const Card& card) {
  std::vector<std::string> args = kCardQuery;
  args.insert(args.begin(), "--id=" + (card.UUID.empty() ? std::to_string(card.Index) : card.UUID));
  std::optional<Card> found;
  auto source = detail::askNVIDIA(ctx, run, detail::hostSystem(), detail::kCandidateLimit, args, [&](std::string_view out) {
    auto cards = ParseNVIDIACards(out);
    if (cards.size() != 1 || cards[0].VRAMMB <= 0) return false;
    found = std::move(cards[0]);
    return true;
  });
  if (!source) return std::nullopt;
  found->Source = *source;
  return found;
}

std::optional<Card> DetectCard(const Card& card) {
  auto [ctx, cancel] = WithTimeout(Background(), detail::kOverallLimit);
  auto found = DetectCardWith(ctx, ExecRun, card);
  cancel();
  return found;
}

void TieChildrenToCard(const Card& card) {
  detail::setEnv("CUDA_DEVICE_ORDER", "PCI_BUS_ID");
  detail::setEnv("CUDA_VISIBLE_DEVICES", card.UUID.empty() ? std::to_string(card.Index) : card.UUID);
}

}  // namespace zent::gpu
