// The machine's cards for a worker per card: nvidia-smi's list as drivers
// print it (and as a hostile one might), choosing a card by index or UUID,
// the names a card's worker derives from it, and the environment every
// child of such a worker inherits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "gpu/gpu.h"
#include "support/support.h"

namespace zent::gpu {
namespace {

using testing::ScopedEnv;

Card listed(int64_t index, std::string uuid, std::string model, int64_t mb, std::string driver) {
  return Card{.Model = std::move(model), .VRAMMB = mb, .Driver = std::move(driver), .Source = "", .Index = index,
              .UUID = std::move(uuid)};
}

const std::vector<Card> kTwo = {listed(0, "GPU-aaaa-0000", "NVIDIA GeForce RTX 4090", 24564, "555.42"),
                                listed(1, "GPU-bbbb-1111", "NVIDIA RTX A4000", 16376, "555.42")};

TEST(ParseNVIDIACards, Table) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<Card> want;
  } cases[] = {
      {"two cards", "0, GPU-aaaa-0000, NVIDIA GeForce RTX 4090, 24564, 555.42\n1, GPU-bbbb-1111, NVIDIA RTX A4000, 16376, 555.42\n",
       kTwo},
      {"a model with a comma, CR LF", "2, GPU-c, Tesla V100-SXM2-16GB, rev A, 16160, 470.1\r\n",
       {listed(2, "GPU-c", "Tesla V100-SXM2-16GB, rev A", 16160, "470.1")}},
      {"memory not reported", "0, GPU-d, NVIDIA GH200, [N/A], 550.0\n", {listed(0, "GPU-d", "NVIDIA GH200", 0, "550.0")}},
      // A UUID names folders and reaches every child: a path in its place
      // leaves the card known by its index only.
      {"a UUID that is a path", "3, ../../../etc, NVIDIA T4, 15360, 535.0\n", {listed(3, "", "NVIDIA T4", 15360, "535.0")}},
      {"a UUID that is not there", "3, [N/A], NVIDIA T4, 15360, 535.0\n", {listed(3, "", "NVIDIA T4", 15360, "535.0")}},
      {"no index, no model, too few fields, an error text",
       "x, GPU-e, NVIDIA T4, 15360, 535.0\n4, GPU-f, , 15360, 535.0\n5, GPU-g, 15360\nNo devices were found\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseNVIDIACards(c.out), c.want);
  }
}

TEST(PickCard, ByIndexOrUUIDElseAnErrorNamingTheCards) {
  std::vector<Card> mixed = kTwo;
  mixed.push_back(listed(-1, "", "Intel(R) UHD Graphics 770", 128, "31.0"));  // the registry's: no index
  struct Case {
    std::string wanted;
    std::vector<Card> cards;
    int64_t want;  // the index picked; -1: an error
    std::string err;
  } cases[] = {
      {"0", kTwo, 0, ""},
      {" 1 ", kTwo, 1, ""},
      {"gpu-BBBB-1111", kTwo, 1, ""},
      {"GPU-aaaa-0000", mixed, 0, ""},
      {"7", kTwo, -1,
       "unknown GPU \"7\"; this machine has GPU 0 GPU-aaaa-0000 NVIDIA GeForce RTX 4090, GPU 1 GPU-bbbb-1111 NVIDIA "
       "RTX A4000 / 找不到顯示卡 \"7\"；本機有 GPU 0 GPU-aaaa-0000 NVIDIA GeForce RTX 4090, GPU 1 GPU-bbbb-1111 NVIDIA "
       "RTX A4000"},
      {"-1", mixed, -1, ""},
      {"GPU-aaaa", kTwo, -1, ""},
      {"", kTwo, -1, ""},
      {"0", {listed(-1, "", "Intel(R) UHD Graphics 770", 128, "31.0")}, -1,
       "unknown GPU \"0\": nvidia-smi lists no card to choose / 找不到顯示卡 \"0\"：nvidia-smi 沒有列出可選的顯示卡"},
      {"0", {}, -1, "unknown GPU \"0\": nvidia-smi lists no card to choose / 找不到顯示卡 \"0\"：nvidia-smi 沒有列出可選的顯示卡"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("wanted \"" + c.wanted + "\"");
    auto got = PickCard(c.cards, c.wanted);
    if (c.want >= 0) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Index, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("unknown GPU ")) << got.error().Message();
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Two cards that report one UUID would share one folder and one lock:
// neither gets a worker of its own, by index or by UUID.
TEST(PickCard, ASharedUUIDIsRefused) {
  std::vector<Card> twins = kTwo;
  twins[1].UUID = "gpu-AAAA-0000";
  for (const char* wanted : {"0", "1", "GPU-aaaa-0000"}) {
    SCOPED_TRACE(wanted);
    auto got = PickCard(twins, wanted);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().contains(" report the same UUID ")) << got.error().Message();
  }
  EXPECT_EQ(PickCard(twins, "1").error().Message(),
            "GPU 1 and GPU 0 report the same UUID gpu-AAAA-0000: no worker of its own can serve either; run one "
            "worker without -gpu / GPU 1 與 GPU 0 回報相同的 UUID gpu-AAAA-0000：無法各自執行工作機；請不帶 -gpu 執行一個工作機");
}

TEST(CardNames, FolderLabelAndListLine) {
  struct Case {
    Card card;
    std::string folder, label, line;
  } cases[] = {
      {kTwo[1], "gpu-GPU-bbbb-1111", "GPU 1", "1\tGPU-bbbb-1111\tNVIDIA RTX A4000\t16376 MiB\t555.42"},
      {listed(3, "", "NVIDIA T4", 0, ""), "gpu-3", "GPU 3", "3\t-\tNVIDIA T4\t-\t-"},
      {listed(-1, "", "NVIDIA GeForce GTX 1060 6GB", 6144, "31.0.15.3623"), "gpu--1", "GPU ?",
       "-\t-\tNVIDIA GeForce GTX 1060 6GB\t6144 MiB\t31.0.15.3623"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card.Model);
    EXPECT_EQ(CardFolder(c.card), c.folder);
    EXPECT_EQ(CardLabel(c.card), c.label);
    EXPECT_EQ(CardLine(c.card), c.line);
  }
}

// Answers each program with a fixed text, or fails it when it has none.
struct Answers {
  std::map<std::string, std::string> by;
  std::vector<std::vector<std::string>> asked;
  Runner runner() {
    return [this](const Context&, const std::string& program, const std::vector<std::string>& args) -> Result<std::string> {
      asked.push_back(args);
      auto it = by.find(program);
      if (it == by.end()) return Fail(Error::New("exec: not found"));
      return it->second;
    };
  }
};

struct Adapters final : RegistryReader {
  std::vector<Card> cards;
  Result<std::vector<Card>> DisplayAdapters(const Context&) override { return cards; }
};

TEST(ListCards, NvidiaSmiFirstThenTheRegistryElseAnError) {
  Answers smi{.by = {{"nvidia-smi", "0, GPU-aaaa-0000, NVIDIA GeForce RTX 4090, 24564, 555.42\n"}}};
  auto cards = ListCards(Background(), Sources{.Run = smi.runner(), .Registry = nullptr, .WMI = nullptr});
  ASSERT_TRUE(cards.has_value()) << cards.error().Message();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].UUID, "GPU-aaaa-0000");
  EXPECT_EQ((*cards)[0].Source, "nvidia-smi-path");
  ASSERT_EQ(smi.asked.size(), 1u);
  EXPECT_EQ(smi.asked[0], (std::vector<std::string>{"--query-gpu=index,uuid,name,memory.total,driver_version",
                                                    "--format=csv,noheader,nounits"}));

  auto registry = std::make_shared<Adapters>();
  registry->cards = {listed(-1, "", " NVIDIA GeForce GTX 1060 ", 6144, "31.0"),
                     listed(-1, "", "Microsoft Basic Display Adapter", 0, "10.0")};
  Answers none;
  cards = ListCards(Background(), Sources{.Run = none.runner(), .Registry = registry, .WMI = nullptr});
  ASSERT_TRUE(cards.has_value()) << cards.error().Message();
  EXPECT_EQ(*cards, (std::vector<Card>{Card{.Model = "NVIDIA GeForce GTX 1060", .VRAMMB = 6144, .Driver = "31.0",
                                            .Source = "registry"}}));

  registry->cards.clear();
  cards = ListCards(Background(), Sources{.Run = none.runner(), .Registry = registry, .WMI = nullptr});
  ASSERT_FALSE(cards.has_value());
  EXPECT_EQ(cards.error().Message(),
            "no GPU was found (nvidia-smi lists no card) / 找不到顯示卡（nvidia-smi 沒有列出任何顯示卡）");
}

TEST(DetectCard, AsksForThatCardAlone) {
  Answers smi{.by = {{"nvidia-smi", "1, GPU-bbbb-1111, NVIDIA RTX A4000, 16376, 555.42\n"}}};
  auto found = DetectCardWith(Background(), smi.runner(), kTwo[1]);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Model, "NVIDIA RTX A4000");
  EXPECT_EQ(found->VRAMMB, 16376);
  EXPECT_EQ(found->Source, "nvidia-smi-path");
  ASSERT_FALSE(smi.asked.empty());
  EXPECT_EQ(smi.asked[0].front(), "--id=GPU-bbbb-1111");

  // Known by index only; an answer for more than one card is no answer.
  Answers two{.by = {{"nvidia-smi", "0, GPU-a, A, 1, 1\n1, GPU-b, B, 1, 1\n"}}};
  EXPECT_FALSE(DetectCardWith(Background(), two.runner(), listed(3, "", "T4", 0, "")).has_value());
  ASSERT_FALSE(two.asked.empty());
  EXPECT_EQ(two.asked[0].front(), "--id=3");
}

TEST(TieChildrenToCard, NamesTheCardByUUIDInBusOrder) {
  ScopedEnv visible("CUDA_VISIBLE_DEVICES", "0,1"), order("CUDA_DEVICE_ORDER", "FASTEST_FIRST");
  TieChildrenToCard(kTwo[1]);
  EXPECT_STREQ(std::getenv("CUDA_VISIBLE_DEVICES"), "GPU-bbbb-1111");
  EXPECT_STREQ(std::getenv("CUDA_DEVICE_ORDER"), "PCI_BUS_ID");
  TieChildrenToCard(listed(3, "", "T4", 0, ""));
  EXPECT_STREQ(std::getenv("CUDA_VISIBLE_DEVICES"), "3");
}

}  // namespace
}  // namespace zent::gpu
