#include "gpu/gpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "gpu/csv.h"
#include "support/support.h"

namespace zent::gpu {

void PrintTo(const Card& c, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(c.Model) << ", " << c.VRAMMB << ", " << ::testing::PrintToString(c.Driver)
      << ", " << ::testing::PrintToString(c.Source) << "}";
}

namespace {

using detail::System;
using testing::LogCapture;
using testing::ScopedEnv;

std::optional<Card> card(std::string model, int64_t mb, std::string driver, std::string source = "") {
  return Card{std::move(model), mb, std::move(driver), std::move(source)};
}

TEST(ParseNVIDIA, Table) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<Card> want;
  };
  const Case cases[] = {
      {"two cards, the larger NVIDIA one wins",
       "Quadro P400, 2048, 546.33\nNVIDIA GeForce RTX 3080, 10240, 546.33\n",
       card("NVIDIA GeForce RTX 3080", 10240, "546.33")},
      {"CRLF line ends and blanks", "  NVIDIA GeForce RTX 4090 , 24564 , 551.23 \r\n\r\n",
       card("NVIDIA GeForce RTX 4090", 24564, "551.23")},
      {"a comma inside the model name", "NVIDIA RTX A4000, Laptop GPU, 8192, 537.13\n",
       card("NVIDIA RTX A4000, Laptop GPU", 8192, "537.13")},
      {"two fields: no driver", "Tesla T4, 15360\n", card("Tesla T4", 15360, "")},
      {"memory not available on one line", "NVIDIA A100-SXM4-40GB, [N/A], 535.104.05\nTesla T4, 15360, 535.104.05\n",
       card("Tesla T4", 15360, "535.104.05")},
      {"memory not available on every line", "NVIDIA A100-SXM4-40GB, [N/A], 535.104.05\nTesla T4, [N/A], 535.104.05\n",
       std::nullopt},
      {"insufficient permissions", "NVIDIA GeForce GTX 1080, [Insufficient Permissions], 470.82\n", std::nullopt},
      {"the tool's failure text", "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. "
                                  "Make sure that the latest NVIDIA driver is installed and running.\n\n",
       std::nullopt},
      {"zero and negative memory", "Tesla T4, 0, 535\nTesla T4, -16, 535\n", std::nullopt},
      {"memory beyond 64 bits", "Tesla T4, 99999999999999999999, 535\n", std::nullopt},
      {"memory with a unit", "Tesla T4, 15360 MiB, 535\n", std::nullopt},
      {"empty name", " , 2048, 535\n", std::nullopt},
      {"a virtual adapter never counts", "Parsec Virtual Display Adapter, 65536, 1.0\n", std::nullopt},
      {"equal cards: the first stays", "NVIDIA GeForce RTX 3060, 12288, 1\nNVIDIA GeForce RTX 3060, 12288, 2\n",
       card("NVIDIA GeForce RTX 3060", 12288, "1")},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseNVIDIA(c.out), c.want);
  }
}

TEST(Best, SelectionRules) {
  struct Case {
    const char* name;
    std::vector<Card> cards;
    std::optional<Card> want;
  };
  const Case cases[] = {
      {"NVIDIA beats a larger card of another make",
       {{"AMD Radeon RX 7900 XTX", 24576, "a", "wmi"}, {"NVIDIA GeForce GTX 1650", 4096, "b", "wmi"}},
       card("NVIDIA GeForce GTX 1650", 4096, "b", "wmi")},
      {"NVIDIA without memory still beats another make with memory",
       {{"Intel(R) UHD Graphics 630", 2048, "i", "wmi"}, {"GeForce GTX 1650", 0, "n", "wmi"}},
       card("GeForce GTX 1650", 0, "n", "wmi")},
      {"of the same kind, known memory beats unknown",
       {{"Quadro P400", 0, "", "registry"}, {"Quadro P2000", 5120, "", "registry"}},
       card("Quadro P2000", 5120, "", "registry")},
      {"of the same kind and both without memory, the first stays",
       {{"AMD Radeon A", 0, "", ""}, {"AMD Radeon B", 0, "", ""}}, card("AMD Radeon A", 0, "", "")},
      {"more memory wins, ties keep the first",
       {{"Tesla T4", 15360, "", ""}, {"Tesla V100", 32768, "", ""}, {"Tesla P40", 32768, "", ""}},
       card("Tesla V100", 32768, "", "")},
      {"RTX and GTX words count as NVIDIA", {{"Radeon Pro", 32768, "", ""}, {"Some RTX4000 board", 8192, "", ""}},
       card("Some RTX4000 board", 8192, "", "")},
      {"a word merely containing rtx does not", {{"Smartx 9", 8192, "", ""}, {"Radeon", 16384, "", ""}},
       card("Radeon", 16384, "", "")},
      {"trimmed; empty, virtual and negative-memory cards are skipped",
       {{"  ", 8192, "", ""},
        {"Microsoft Basic Display Adapter", 0, "", ""},
        {"Citrix Indirect Display Adapter", 0, "", ""},
        {"NVIDIA Tesla T4", -1, "", ""},
        {" Intel(R) Iris(R) Xe Graphics\t", 128, " 31.0.101.4502 ", "wmi"}},
       card("Intel(R) Iris(R) Xe Graphics", 128, "31.0.101.4502", "wmi")},
      {"nothing usable", {{"Parsec Virtual Display Adapter", 0, "", ""}, {"SpaceDesk Graphics", 10, "", ""}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Best(c.cards), c.want);
  }
}

TEST(IgnoreAdapter, VirtualAndRemoteAdapters) {
  for (const char* name : {"Microsoft Basic Display Adapter", "Microsoft Remote Display Adapter",
                           "Remote Desktop Display", "Virtual Display Driver", "Parsec Virtual Display Adapter",
                           "OrayIddDriver Device", "IddCx Sample", "DameWare Mirror Driver", "spacedesk Graphics Adapter",
                           "NoMachine Display", "GameViewer Virtual Display", "Citrix Indirect Display Adapter"}) {
    EXPECT_TRUE(detail::ignoreAdapter(name)) << name;
  }
  for (const char* name : {"NVIDIA GeForce RTX 4070", "AMD Radeon(TM) Graphics", "Intel(R) UHD Graphics 770"}) {
    EXPECT_FALSE(detail::ignoreAdapter(name)) << name;
  }
}

TEST(CardFromRegistry, Table) {
  struct Case {
    const char* name;
    RegAdapter in;
    std::optional<Card> want;
  };
  const Case cases[] = {
      {"qwMemorySize", {"NVIDIA GeForce RTX 2060", 6442450944ull, 0, "31.0.15.3623"},
       card("NVIDIA GeForce RTX 2060", 6144, "31.0.15.3623", "registry")},
      {"qwMemorySize wins over AdapterRAM", {"NVIDIA GeForce RTX 2060", 6442450944ull, 4294967295ull, ""},
       card("NVIDIA GeForce RTX 2060", 6144, "", "registry")},
      {"AdapterRAM alone", {"AMD Radeon RX 580", 0, 4294967295ull, "31.0.12027.9001"},
       card("AMD Radeon RX 580", 4095, "31.0.12027.9001", "registry")},
      {"less than a MiB", {"Old Card", 0, 512 * 1024, ""}, card("Old Card", 1, "", "registry")},
      {"no memory values", {"Old Card", 0, 0, ""}, card("Old Card", 0, "", "registry")},
      {"trimmed", {"  NVIDIA T400 \t", 2147483648ull, 0, " 31.0.15.1694 "},
       card("NVIDIA T400", 2048, "31.0.15.1694", "registry")},
      {"basic display adapter", {"Microsoft Basic Display Adapter", 0, 0, "10.0.19041.3636"}, std::nullopt},
      {"empty name", {"   ", 1ull << 30, 0, "1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CardFromRegistry(c.in), c.want);
  }
}

TEST(CardFromRegistry, BasicDisplayAndNVIDIA) {
  std::vector<Card> cards;
  for (const RegAdapter& a : {RegAdapter{"Microsoft Basic Display Adapter", 0, 0, "10.0.22621.1"},
                              RegAdapter{"NVIDIA GeForce RTX 3060 Laptop GPU", 6442450944ull, 0, "31.0.15.5186"}}) {
    if (auto c = CardFromRegistry(a)) cards.push_back(*c);
  }
  EXPECT_EQ(Best(cards), card("NVIDIA GeForce RTX 3060 Laptop GPU", 6144, "31.0.15.5186", "registry"));
}

std::vector<Result<std::vector<std::string>>> readAll(std::string_view text) {
  detail::CSVReader r(text);
  std::vector<Result<std::vector<std::string>>> out;
  while (auto rec = r.Next()) out.push_back(std::move(*rec));
  return out;
}

using Rec = std::vector<std::string>;

TEST(CSVReader, Table) {
  struct Case {
    const char* name;
    std::string text;
    // An empty record stands for a record that does not read.
    std::vector<Rec> want;
  };
  const Case cases[] = {
      {"plain and quoted", "a,\"b\",c\n", {{"a", "b", "c"}}},
      {"embedded comma, doubled quote and line breaks",
       "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\"\nnext,row\n",
       {{"x,y", "say \"hi\"", "two\nlines"}, {"next", "row"}}},
      {"CRLF ends, also inside quotes", "a,b\r\n\"c\r\nd\",e\r\n", {{"a", "b"}, {"c\nd", "e"}}},
      {"a lone CR stays", "a\rb,c\n", {{"a\rb", "c"}}},
      {"the last line without a line end", "a,b\nc,\"d\"", {{"a", "b"}, {"c", "d"}}},
      {"blanks before a field are dropped, after it kept", "  a ,\t\"b\",c \n", {{"a ", "b", "c "}}},
      {"a blank after a closing quote", "\"b\" ,c\nok\n", {{}, {"ok"}}},
      {"empty fields and records of any length", ",,\n\"\"\nx\n", {{"", "", ""}, {""}, {"x"}}},
      {"empty lines are skipped", "\n\r\na\n\n\nb\n", {{"a"}, {"b"}}},
      {"a bare quote spoils its record only", "h1,h2\nab\"c,d\nok,1\n", {{"h1", "h2"}, {}, {"ok", "1"}}},
      {"text after a closing quote", "\"a\"b,c\nok\n", {{}, {"ok"}}},
      {"a quote left open at the end", "ok\n\"abc,def\nghi\n", {{"ok"}, {}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readAll(c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.want[i].empty()) {
        EXPECT_FALSE(got[i].has_value()) << "record " << i;
      } else {
        ASSERT_TRUE(got[i].has_value()) << "record " << i << ": " << got[i].error().Message();
        EXPECT_EQ(*got[i], c.want[i]) << "record " << i;
      }
    }
  }
}

// PowerShell 5.1's ConvertTo-Csv: every value quoted, CRLF line ends, an
// empty field where AdapterRAM is null.
const char kWMIOutput[] =
    "\"Name\",\"AdapterRAM\",\"DriverVersion\"\r\n"
    "\"Intel(R) UHD Graphics 630\",\"2147483648\",\"31.0.101.2111\"\r\n"
    "\"NVIDIA GeForce GTX 1650\",,\"31.0.15.3623\"\r\n"
    "\"Microsoft Basic Display Adapter\",\"0\",\"10.0.19041.3636\"\r\n"
    "\"Parsec Virtual Display Adapter\",\"\",\"0.45.0.0\"\r\n";

TEST(ParseWMIOutput, PowerShellCSV) {
  std::vector<Card> want{{"Intel(R) UHD Graphics 630", 2048, "31.0.101.2111", "wmi"},
                         {"NVIDIA GeForce GTX 1650", 0, "31.0.15.3623", "wmi"}};
  auto cards = ParseWMIOutput(kWMIOutput);
  EXPECT_EQ(cards, want);
  EXPECT_EQ(Best(cards), card("NVIDIA GeForce GTX 1650", 0, "31.0.15.3623", "wmi"));
}

TEST(ParseWMIOutput, HeaderAndRecordVariants) {
  // Columns found by name in any order and letter case; a record that does
  // not read is skipped; a short record lacks the missing columns; a name
  // with a comma and quotes survives; memory that is not a number reads 0.
  const std::string out =
      "\n\"driverversion\", \"ADAPTERRAM\", Name ,\"PNPDeviceID\"\n"
      "\"1.0\",\"4293918720\",\"AMD Radeon, \"\"Pro\"\" W6800\",\"PCI\\VEN_1002\"\n"
      "\"2.0\",\"1\",bro\"ken,\"x\"\n"
      "\"3.0\",\"lots\",\"NVIDIA Tesla T4\"\n"
      "\"4.0\",\"1073741824\"\n";
  std::vector<Card> want{{"AMD Radeon, \"Pro\" W6800", 4095, "1.0", "wmi"}, {"NVIDIA Tesla T4", 0, "3.0", "wmi"}};
  EXPECT_EQ(ParseWMIOutput(out), want);
  EXPECT_TRUE(ParseWMIOutput("").empty());
  EXPECT_TRUE(ParseWMIOutput("\"Name\",\"AdapterRAM\",\"DriverVersion\"\r\n").empty());
}

TEST(Field, FirstMatchingColumnPresentInTheRecord) {
  std::vector<std::string> header{"Name", " name ", "Other"};
  EXPECT_EQ(detail::field(header, std::vector<std::string>{" first ", "second"}, "NAME"), "first");
  // The first column is matched even when the record is empty there.
  EXPECT_EQ(detail::field(header, std::vector<std::string>{"", "second"}, "Name"), "");
  EXPECT_EQ(detail::field(header, std::vector<std::string>{}, "Name"), "");
  EXPECT_EQ(detail::field(header, std::vector<std::string>{"a", "b", "c"}, "Missing"), "");
}

TEST(NVIDIACommands, CandidatesPerSystem) {
  using detail::nvidiaBin;
  EXPECT_EQ(detail::nvidiaCommands(System::Linux), (std::vector<nvidiaBin>{{"nvidia-smi", "nvidia-smi-path"}}));
  {
    ScopedEnv root("SystemRoot", std::nullopt);
    ScopedEnv pf("ProgramFiles", std::nullopt);
    EXPECT_EQ(detail::nvidiaCommands(System::Windows),
              (std::vector<nvidiaBin>{{"nvidia-smi", "nvidia-smi-path"},
                                      {"C:\\Windows\\System32\\nvidia-smi.exe", "nvidia-smi-system32"},
                                      {"C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe",
                                       "nvidia-smi-nvsmi"}}));
  }
  ScopedEnv root("SystemRoot", "D:\\WINNT\\\\");
  ScopedEnv pf("ProgramFiles", "E:\\Apps");
  auto bins = detail::nvidiaCommands(System::Windows);
  ASSERT_EQ(bins.size(), 3u);
  EXPECT_EQ(bins[1].path, "D:\\WINNT\\System32\\nvidia-smi.exe");
  EXPECT_EQ(bins[2].path, "E:\\Apps\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe");
}

// A runner that answers per program from a table and records the calls.
struct FakeRunner {
  struct Answer {
    Result<std::string> out;
    bool hang = false;  // wait until the run's context ends
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;
  std::vector<std::string> lastArgs;

  Runner runner() {
    return [this](const Context& ctx, const std::string& program, const std::vector<std::string>& args)
               -> Result<std::string> {
      calls.push_back(program);
      lastArgs = args;
      auto it = answers.find(program);
      if (it == answers.end()) return Fail(Errorf("exec: {}: not found", program));
      if (it->second.hang) {
        ctx.Wait();
        return Fail(ctx.Err());
      }
      return it->second.out;
    };
  }
};

TEST(FromNVIDIA, CandidatesInTurn) {
  ScopedEnv root("SystemRoot", "C:\\Windows");
  ScopedEnv pf("ProgramFiles", "C:\\Program Files");
  const std::string sys32 = "C:\\Windows\\System32\\nvidia-smi.exe";
  const std::string nvsmi = "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe";

  FakeRunner f;
  f.answers[sys32] = {"NVIDIA GeForce RTX 3070, [N/A], 552.22\n"};
  f.answers[nvsmi] = {"NVIDIA GeForce RTX 3070, 8192, 552.22\n"};
  EXPECT_EQ(detail::fromNVIDIA(Background(), f.runner(), System::Windows),
            card("NVIDIA GeForce RTX 3070", 8192, "552.22", "nvidia-smi-nvsmi"));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"nvidia-smi", sys32, nvsmi}));
  EXPECT_EQ(f.lastArgs, (std::vector<std::string>{"--query-gpu=name,memory.total,driver_version",
                                                  "--format=csv,noheader,nounits"}));

  // A candidate that hangs is given up at its limit and the next one asked.
  FakeRunner hang;
  hang.answers["nvidia-smi"] = {"", true};
  hang.answers[sys32] = {"Tesla T4, 15360, 535.0\n"};
  EXPECT_EQ(detail::fromNVIDIA(Background(), hang.runner(), System::Windows, std::chrono::milliseconds(20)),
            card("Tesla T4", 15360, "535.0", "nvidia-smi-system32"));

  // Linux asks the search path only.
  FakeRunner linuxOnly;
  linuxOnly.answers[sys32] = {"Tesla T4, 15360, 535.0\n"};
  EXPECT_EQ(detail::fromNVIDIA(Background(), linuxOnly.runner(), System::Linux), std::nullopt);
  EXPECT_EQ(linuxOnly.calls, (std::vector<std::string>{"nvidia-smi"}));
}

TEST(FromNVIDIA, StopsWhenTheOverallContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  FakeRunner f;
  Runner run = [&](const Context& c, const std::string& p, const std::vector<std::string>& a) {
    cancel();  // the overall limit passes during the first candidate
    return f.runner()(c, p, a);
  };
  EXPECT_EQ(detail::fromNVIDIA(ctx, run, System::Windows), std::nullopt);
  EXPECT_EQ(f.calls.size(), 1u);
}

struct FakeRegistry final : RegistryReader {
  Result<std::vector<Card>> result;
  int calls = 0;
  explicit FakeRegistry(Result<std::vector<Card>> r) : result(std::move(r)) {}
  Result<std::vector<Card>> DisplayAdapters(const Context&) override {
    ++calls;
    return result;
  }
};

struct FakeWMI final : WMIReader {
  Result<std::vector<Card>> result;
  int calls = 0;
  explicit FakeWMI(Result<std::vector<Card>> r) : result(std::move(r)) {}
  Result<std::vector<Card>> Controllers(const Context&) override {
    ++calls;
    return result;
  }
};

TEST(DetectWith, SourcesInTurn) {
  FakeRunner none;
  const std::vector<Card> regCards{{"Microsoft Basic Display Adapter", 0, "", "registry"},
                                   {"NVIDIA GeForce RTX 2060", 6144, "31.0.15.3623", "registry"}};
  const std::vector<Card> wmiCards{{"NVIDIA GeForce RTX 2060", 4095, "31.0.15.3623", "wmi"}};

  {
    SCOPED_TRACE("nvidia-smi answers: nothing else is asked");
    FakeRunner f;
    f.answers["nvidia-smi"] = {"NVIDIA GeForce RTX 2060, 6144, 552.44\n"};
    auto reg = std::make_shared<FakeRegistry>(regCards);
    auto wmi = std::make_shared<FakeWMI>(wmiCards);
    EXPECT_EQ(DetectWith(Background(), {f.runner(), reg, wmi}),
              card("NVIDIA GeForce RTX 2060", 6144, "552.44", "nvidia-smi-path"));
    EXPECT_EQ(reg->calls + wmi->calls, 0);
  }
  {
    SCOPED_TRACE("the registry after nvidia-smi");
    auto wmi = std::make_shared<FakeWMI>(wmiCards);
    EXPECT_EQ(DetectWith(Background(), {none.runner(), std::make_shared<FakeRegistry>(regCards), wmi}),
              card("NVIDIA GeForce RTX 2060", 6144, "31.0.15.3623", "registry"));
    EXPECT_EQ(wmi->calls, 0);
  }
  {
    SCOPED_TRACE("a failing or useless registry gives way to WMI");
    auto bad = std::make_shared<FakeRegistry>(Fail(Error::New("open: Windows error 2")));
    EXPECT_EQ(DetectWith(Background(), {none.runner(), bad, std::make_shared<FakeWMI>(wmiCards)}),
              card("NVIDIA GeForce RTX 2060", 4095, "31.0.15.3623", "wmi"));
    auto virt = std::make_shared<FakeRegistry>(std::vector<Card>{{"Parsec Virtual Display Adapter", 0, "", ""}});
    EXPECT_EQ(DetectWith(Background(), {none.runner(), virt, std::make_shared<FakeWMI>(wmiCards)}),
              card("NVIDIA GeForce RTX 2060", 4095, "31.0.15.3623", "wmi"));
  }
  {
    SCOPED_TRACE("nothing anywhere");
    EXPECT_EQ(DetectWith(Background(), {none.runner(), std::make_shared<FakeRegistry>(std::vector<Card>{}),
                                        std::make_shared<FakeWMI>(Fail(Error::New("exit status 1")))}),
              std::nullopt);
    EXPECT_EQ(DetectWith(Background(), {none.runner(), nullptr, nullptr}), std::nullopt);
  }
}

TEST(FillWith, Table) {
  const std::string hint =
      "No NVIDIA GPU was detected. Install or update the NVIDIA driver, then restart this program. If a GPU is "
      "present, set gpu_model and vram_mb in config.yaml. / 未偵測到 NVIDIA 顯示卡。請安裝或更新 NVIDIA "
      "驅動程式後重新啟動本程式；若確定有顯示卡，可在 config.yaml 填寫 gpu_model 與 vram_mb。";
  struct Case {
    const char* name;
    Fields in;
    std::optional<Card> detected;
    Fields want;
    int wantCalls;
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {"both set in config.yaml: no detection",
       {" RTX 4090 ", 24576, "", ""}, card("x", 1, "y", "wmi"), {"RTX 4090", 24576, "unknown", "config"}, 0, {}},
      {"config.yaml's driver kept", {"RTX 4090", 24576, "551.23", ""}, std::nullopt,
       {"RTX 4090", 24576, "551.23", "config"}, 0, {}},
      {"nothing configured, card found",
       {"", 0, "", ""},
       card("NVIDIA GeForce RTX 3080", 10240, "546.33", "nvidia-smi-path"),
       {"NVIDIA GeForce RTX 3080", 10240, "546.33", "nvidia-smi-path"},
       1,
       {"detected gpu NVIDIA GeForce RTX 3080 10240MB driver 546.33 (nvidia-smi-path) / 偵測到顯示卡 NVIDIA "
        "GeForce RTX 3080 10240MB 驅動 546.33（nvidia-smi-path）"}},
      {"model configured, memory missing: the log shows the detected model",
       {"My Card", 0, "", ""},
       card("NVIDIA GeForce RTX 2060", 6144, "31.0.15.3623", "registry"),
       {"My Card", 6144, "31.0.15.3623", "registry"},
       1,
       {"detected gpu NVIDIA GeForce RTX 2060 6144MB driver 31.0.15.3623 (registry) / 偵測到顯示卡 NVIDIA "
        "GeForce RTX 2060 6144MB 驅動 31.0.15.3623（registry）"}},
      {"memory configured, model missing; a configured driver stays",
       {"", 8192, "999.1", ""},
       card("Tesla T4", 15360, "535.0", "nvidia-smi-path"),
       {"Tesla T4", 8192, "999.1", "nvidia-smi-path"},
       1,
       {"detected gpu Tesla T4 15360MB driver 535.0 (nvidia-smi-path) / 偵測到顯示卡 Tesla T4 15360MB 驅動 "
        "535.0（nvidia-smi-path）"}},
      {"driver \"unknown\" is replaced", {"", 0, "unknown", ""}, card("Tesla T4", 15360, "535.0", "nvidia-smi-path"),
       {"Tesla T4", 15360, "535.0", "nvidia-smi-path"}, 1,
       {"detected gpu Tesla T4 15360MB driver 535.0 (nvidia-smi-path) / 偵測到顯示卡 Tesla T4 15360MB 驅動 "
        "535.0（nvidia-smi-path）"}},
      {"NVIDIA card without memory or driver: placeholders fill in",
       {"", 0, "", ""},
       card("NVIDIA GeForce GTX 1650", 0, "", "wmi"),
       {"NVIDIA GeForce GTX 1650", 1, "unknown", "wmi"},
       1,
       {"detected gpu NVIDIA GeForce GTX 1650 0MB driver  (wmi) / 偵測到顯示卡 NVIDIA GeForce GTX 1650 0MB 驅動 "
        "（wmi）"}},
      {"nothing found", {"", -5, "", "stale"}, std::nullopt, {"undetected", 1, "unknown", "none"}, 1, {hint}},
      {"nothing found, model configured", {"My Card", 0, "", ""}, std::nullopt, {"My Card", 1, "unknown", "none"}, 1,
       {hint}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Fields f = c.in;
    int calls = 0;
    FillWith(f, [&] {
      ++calls;
      return c.detected;
    });
    EXPECT_EQ(f.Model, c.want.Model);
    EXPECT_EQ(f.VRAMMB, c.want.VRAMMB);
    EXPECT_EQ(f.Driver, c.want.Driver);
    EXPECT_EQ(f.Detect, c.want.Detect);
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(logs.Lines(), c.wantLog);
  }
}

// The configuration record's shape, as the worker's Fill(cfg) sees it.
struct ConfigLike {
  std::string GPUModel;
  int64_t VRAMMB = 0;
  std::string Driver;
  std::string GPUDetect;
};

TEST(Fill, ConfigRecordWithBothValuesSkipsDetection) {
  ConfigLike cfg{"  NVIDIA RTX A6000 ", 49152, "", ""};
  ScopedEnv path("PATH", "/nonexistent");
  Fill(cfg);
  EXPECT_EQ(cfg.GPUModel, "NVIDIA RTX A6000");
  EXPECT_EQ(cfg.VRAMMB, 49152);
  EXPECT_EQ(cfg.Driver, "unknown");
  EXPECT_EQ(cfg.GPUDetect, "config");
}

}  // namespace
}  // namespace zent::gpu
