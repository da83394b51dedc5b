// The GPU watch on the driver's management library: the tests' stand-in
// NVML (tests/nvml/standin.cpp) loaded through the watch's own loading
// path, its answers scripted per test; what a sample makes of them, which
// card is sampled, what happens when calls are unsupported or the library
// is missing, the temperature cap's hysteresis, and the watch loop on both
// sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "ownerwatch/nvml.h"
#include "ownerwatch/ownerwatch.h"
#include "support/eventually.h"
#include "support/support.h"
#include "support/watchchanges.h"

namespace zent::ownerwatch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stand-in; `legacy`, the one that is an older driver's.
std::string standinPath(bool legacy = false) {
  const char* name = gpu::detail::hostSystem() == gpu::detail::System::Windows ? "nvml.dll" : "libnvidia-ml.so.1";
  const fs::path dir = testing::BuildDir() / "tests" / "nvml";
  return ((legacy ? dir / "legacy" : dir) / name).make_preferred().string();
}

// A script for the stand-in, named by ZENT_NVML_SCRIPT while it lives.
class StandIn {
 public:
  explicit StandIn(const std::string& script) : env_("ZENT_NVML_SCRIPT", (dir_ / "nvml.txt").string()) {
    Answer(script);
  }
  // Replaced in one rename, so the stand-in never reads half a script.
  void Answer(const std::string& script) {
    testing::WriteFile(dir_ / "next.txt", script);
    fs::rename(dir_ / "next.txt", dir_ / "nvml.txt");
  }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

std::unique_ptr<NVML> open(const CardRef& card = {}) {
  auto nvml = NVML::Open(standinPath(), card);
  EXPECT_TRUE(nvml.has_value()) << nvml.error().Message();
  return nvml ? std::move(*nvml) : nullptr;
}

TEST(NVML, BothListsAndTheSMShareMakeOneProcessEach) {
  StandIn standin(
      "version 12.535\n"
      "compute 0 4242 512\n"
      "graphics 0 1421 400\n"
      "compute 0 77 2048\ngraphics 0 77 2048\n"
      "graphics 0 88 na\n"
      "sm 0 1421 3\nsm 0 9000 50\n"
      "compute 1 5555 100\n");  // another card's
  auto nvml = open();
  ASSERT_TRUE(nvml);
  EXPECT_EQ(nvml->Version(), "12.535");
  EXPECT_EQ(nvml->Processes(), (std::vector<GPUProcess>{{4242, "", -1, 512, "C"},
                                                         {77, "", -1, 2048, "C+G"},
                                                         {1421, "", 3, 400, "G"},
                                                         {88, "", -1, -1, "G"},
                                                         {9000, "", 50, -1, ""}}));
}

// A driver before R470 has the process lists of the first form only: their
// shorter records are read as such.
TEST(NVML, AnOlderDriversProcessLists) {
  StandIn standin("compute 0 4242 512\ngraphics 0 1421 400\ngraphics 0 4242 512\ngraphics 0 88 na\n");
  auto nvml = NVML::Open(standinPath(true), {});
  ASSERT_TRUE(nvml.has_value()) << nvml.error().Message();
  EXPECT_EQ((*nvml)->Processes(), (std::vector<GPUProcess>{{4242, "", -1, 512, "C+G"},
                                                            {1421, "", -1, 400, "G"},
                                                            {88, "", -1, -1, "G"}}));
}

// Drivers write process records of 16, 24 or 32 bytes (the R535 branch's
// _v3 lists the last), whatever the name of the list: each is read as it
// was written, for one process or many, and none writes past the buffer
// (run under AddressSanitizer to see that).
TEST(NVML, ProcessRecordsOfEveryStride) {
  for (unsigned stride : {16u, 24u, 32u}) {
    for (unsigned count : {1u, 2u, 30u}) {
      SCOPED_TRACE(fmt::format("{} records of {} bytes", count, stride));
      std::string script = fmt::format("stride {}\n", stride);
      std::vector<GPUProcess> want;
      for (unsigned i = 0; i < count; ++i) {
        const unsigned pid = 70000 + i * 1001, mib = 16 * (i + 1);
        script += fmt::format("compute 0 {} {}\n", pid, mib);
        want.push_back({pid, "", -1, mib, "C"});
      }
      // The graphics list twice as long: the buffer grows on the driver's word.
      for (unsigned i = 0; i < 2 * count; ++i) {
        const unsigned pid = 190000 + i, mib = 3 * (i + 1);
        script += fmt::format("graphics 0 {} {}\n", pid, mib);
        want.push_back({pid, "", -1, mib, "G"});
      }
      StandIn standin(script);
      for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "unsuffixed lists" : "_v3 lists");
        auto nvml = NVML::Open(standinPath(legacy), {});
        ASSERT_TRUE(nvml.has_value()) << nvml.error().Message();
        EXPECT_EQ((*nvml)->Processes(), want);
        // Read again into the buffers the first sample left.
        EXPECT_EQ((*nvml)->Processes(), want);
      }
    }
  }
}

// The stride is the one whose records end where the driver's bytes do; a
// form of unknown size is not guessed at.
TEST(NVML, TheStrideIsReadOffTheBuffer) {
  auto written = [](size_t bytes) {
    std::vector<unsigned char> buf(256, 0xA5);
    std::fill_n(buf.begin(), bytes, 0);
    return buf;
  };
  EXPECT_EQ(detail::recordStride(written(32), 2), 16u);
  EXPECT_EQ(detail::recordStride(written(48), 2), 24u);
  EXPECT_EQ(detail::recordStride(written(64), 2), 32u);
  EXPECT_EQ(detail::recordStride(written(24), 1), 24u);
  EXPECT_EQ(detail::recordStride(written(80), 2), std::nullopt);
  EXPECT_EQ(detail::recordStride(written(0), 0), std::nullopt);
}

// The newest cards read 0 for every process through the older utilisation
// call while they work: where the library has the newer call, its shares
// count; where it refuses, or an older driver lacks it, the older serves.
TEST(NVML, PerProcessLoadOnTheNewestCards) {
  const std::vector<GPUProcess> busy{{4242, "", 85, 512, "C"}};
  StandIn standin("compute 0 4242 512\nsm 0 4242 85\noldutil zero\n");
  auto nvml = open();
  ASSERT_TRUE(nvml);
  EXPECT_EQ(nvml->Processes(), busy);
  standin.Answer("compute 0 4242 512\nsm 0 4242 85\nunsupported nvmlDeviceGetProcessesUtilizationInfo\n");
  EXPECT_EQ(nvml->Processes(), busy);
  auto older = NVML::Open(standinPath(true), {});
  ASSERT_TRUE(older.has_value()) << older.error().Message();
  EXPECT_EQ((*older)->Processes(), busy);
}

// What an answer says about the card: a lost card is told from a call that
// only does not serve here, or has nothing to say now.
TEST(NVML, AnswersAreClassified) {
  struct Case {
    nvmlabi::Return r;
    Answer want;
  } cases[] = {
      {nvmlabi::kSuccess, Answer::Ok},
      {nvmlabi::kErrorNotSupported, Answer::Refused},
      {nvmlabi::kErrorNoPermission, Answer::Refused},
      {nvmlabi::kErrorArgumentVersionMismatch, Answer::Refused},
      {nvmlabi::kErrorNotFound, Answer::Nothing},
      {nvmlabi::kErrorTimeout, Answer::Nothing},
      {nvmlabi::kErrorGPUIsLost, Answer::CardLost},
      {nvmlabi::kErrorResetRequired, Answer::CardLost},
      {nvmlabi::kErrorDriverNotLoaded, Answer::CardLost},
      {nvmlabi::kErrorLibRMVersionMismatch, Answer::CardLost},
      {nvmlabi::kErrorUnknown, Answer::CardLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(Classify(c.r), c.want);
  }
  EXPECT_EQ(DescribeReturn(nvmlabi::kErrorGPUIsLost), "GPU is lost (NVML 15)");
  EXPECT_EQ(DescribeReturn(nvmlabi::kErrorResetRequired), "GPU needs a reset (NVML 16)");

  StandIn standin("temp 0 70\ncompute 0 4242 512\n");
  auto nvml = open();
  ASSERT_TRUE(nvml);
  EXPECT_EQ(nvml->Lost(), "");
  standin.Answer("temp 0 70\ncompute 0 4242 512\nlost 16\n");
  EXPECT_EQ(nvml->Processes(), std::nullopt);
  EXPECT_EQ(nvml->TemperatureC(), std::nullopt);
  EXPECT_EQ(nvml->Lost(), "GPU needs a reset (NVML 16)");
}

// The owner-use rule is the one the nvidia-smi path uses, fed by NVML.
TEST(NVML, TheProcessRulesOnNVMLSamples) {
  struct Case {
    const char* name;
    std::string script;
    std::set<int64_t> own;
    std::optional<int64_t> foreign;
  };
  const Case cases[] = {
      {"a compute process holding memory", "compute 0 300 256\n", {}, 300},
      {"a compute process under the memory threshold", "compute 0 300 255\n", {}, std::nullopt},
      {"a graphics process holding memory only", "graphics 0 1421 3000\n", {}, std::nullopt},
      {"memory the driver does not know", "compute 0 300 na\n", {}, std::nullopt},
      {"an SM spike of a graphics process", "graphics 0 1421 400\nsm 0 1421 10\n", {}, 1421},
      {"an SM share without any list", "sm 0 1421 60\n", {}, 1421},
      {"the worker's own processes", "compute 0 11 7000\nsm 0 11 99\ngraphics 0 12 100\nsm 0 12 80\n", {11, 12},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standin(c.script);
    auto nvml = open();
    ASSERT_TRUE(nvml);
    auto procs = nvml->Processes();
    ASSERT_TRUE(procs);
    auto f = Foreign(*procs, c.own, Thresholds{});
    EXPECT_EQ(f ? std::optional<int64_t>(f->PID) : std::nullopt, c.foreign);
  }
}

TEST(NVML, UnsupportedCallsLeaveWhatTheOthersGive) {
  StandIn standin(
      "compute 0 300 1024\nsm 0 300 40\ntemp 0 66\n"
      "unsupported nvmlDeviceGetProcessUtilization\nunsupported nvmlDeviceGetProcessesUtilizationInfo\n"
      "unsupported nvmlDeviceGetGraphicsRunningProcesses_v3\n");
  auto nvml = open();
  ASSERT_TRUE(nvml);
  EXPECT_EQ(nvml->Processes(), (std::vector<GPUProcess>{{300, "", -1, 1024, "C"}}));
  EXPECT_EQ(nvml->TemperatureC(), 66);

  standin.Answer(
      "compute 0 300 1024\nunsupported nvmlDeviceGetProcessUtilization\nunsupported nvmlDeviceGetTemperature\n"
      "unsupported nvmlDeviceGetProcessesUtilizationInfo\n"
      "unsupported nvmlDeviceGetGraphicsRunningProcesses_v3\nunsupported nvmlDeviceGetComputeRunningProcesses_v3\n");
  // Nothing answered: no sample, which is not an empty card.
  EXPECT_EQ(nvml->Processes(), std::nullopt);
  EXPECT_EQ(nvml->TemperatureC(), std::nullopt);
  EXPECT_EQ(nvml->ProcessName(300), "");
}

TEST(NVML, TheCardSampledIsTheOneNamedOrTheOneOffered) {
  StandIn standin(
      "cards 3\nmemory 0 8192\nmemory 1 24576\nmemory 2 12288\nuuid 2 GPU-c0ffee\n"
      "temp 0 40\ntemp 1 81\ntemp 2 55\n");
  struct Case {
    const char* name;
    CardRef card;
    std::optional<int64_t> temp;
  };
  const Case cases[] = {
      {"the most memory, as the worker offers", {}, 81},
      {"by index", {.Index = 0, .UUID = ""}, 40},
      {"by UUID", {.Index = 0, .UUID = "GPU-c0ffee"}, 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nvml = open(c.card);
    ASSERT_TRUE(nvml);
    EXPECT_EQ(nvml->TemperatureC(), c.temp);
  }
  EXPECT_FALSE(NVML::Open(standinPath(), {.Index = std::nullopt, .UUID = "GPU-missing"}));
  EXPECT_FALSE(NVML::Open(standinPath(), {.Index = 3, .UUID = ""}));
}

TEST(NVML, ALibraryThatCannotServeIsAnError) {
  {
    StandIn standin("init fails\n");
    auto nvml = NVML::Open(standinPath(), {});
    ASSERT_FALSE(nvml);
    EXPECT_EQ(nvml.error().Message(), "nvmlInit_v2 returned 999");
  }
  testing::TempDir dir;
  EXPECT_FALSE(NVML::Open((dir / "libnvidia-ml.so.1").string(), {}));
  // A library that is no NVML.
  testing::WriteFile(dir / "not-a-library", "text");
  EXPECT_FALSE(NVML::Open((dir / "not-a-library").string(), {}));
}

TEST(NVML, ProcessNamesLoseTheirFolder) {
  StandIn standin("name 10 /opt/games/game\nname 11 C:\\Games\\Cyberpunk2077.exe\nname 12 plain\n");
  auto nvml = open();
  ASSERT_TRUE(nvml);
  EXPECT_EQ(nvml->ProcessName(10), "game");
  EXPECT_EQ(nvml->ProcessName(11), "Cyberpunk2077.exe");
  EXPECT_EQ(nvml->ProcessName(12), "plain");
  EXPECT_EQ(nvml->ProcessName(13), "");
}

TEST(TempCap, HotAtTheCapCoolFiveBelowForTheQuietPeriod) {
  // One reading every 10 s with a quiet period of 30 s and a cap of 80 °C;
  // 0 a sample without a reading. The state after each: 'h' hot, '.' not.
  struct Case {
    const char* name;
    std::vector<int> temps;
    std::string want;
  };
  const Case cases[] = {
      {"just under the cap", {79, 79, 79}, "..."},
      {"the cap reached", {79, 80, 79}, ".hh"},
      {"cool for the quiet period", {80, 75, 75, 75, 75}, "hhhh."},
      {"4 °C below is not cool", {85, 76, 76, 76, 76, 76}, "hhhhhh"},
      {"warming again restarts the period", {80, 70, 70, 77, 70, 70, 70, 70}, "hhhhhhh."},
      {"no reading changes nothing", {80, 0, 0, 0, 70, 0, 0, 70}, "hhhhhhh."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempCap cap(80, 30s);
    Clock::time_point now{};
    std::string got;
    for (int t : c.temps) {
      cap.Observe(now, t == 0 ? std::nullopt : std::optional<int64_t>(t));
      got += cap.Hot() ? 'h' : '.';
      now += 10s;
    }
    EXPECT_EQ(got, c.want);
  }
  TempCap off(0, 30s);
  EXPECT_FALSE(off.Observe({}, 120));
  EXPECT_FALSE(off.Hot());
}

TEST(TempCap, NvidiaSmiTemperatureLines) {
  struct Case {
    const char* out;
    bool first;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"8192, 40\n24576, 81\n12288, 55\n", false, 81},
      {"8192, 40\n24576, 81\n", true, 40},
      {"24576, [N/A]\n8192, 40\r\n", false, 40},
      {"No devices were found\n", false, std::nullopt},
      {"", true, std::nullopt},
      {"8192, 4000\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(ParseTemperature(c.out, c.first), c.want);
  }
}

// The watch on the stand-in: a game appears and goes, then the card heats
// past the cap and cools; the readings follow the card.
TEST(WatchNVML, OwnerUseAndTheCapFromOneWatch) {
  StandIn standin("version 12.535\ntemp 0 60\n");
  testing::WatchChanges changes;
  Options opts;
  opts.nvmlLibrary = standinPath();
  opts.every = 10ms;
  opts.thresholds.Quiet = 200ms;
  opts.maxTempC = 80;
  opts.own = [] { return std::set<int64_t>{}; };
  opts.fullscreen = [] { return false; };
  opts.readings = std::make_shared<Readings>();
  opts.changed = [&](bool active, const std::string& program) { changes.Add(active, program); };
  opts.run = [](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    ADD_FAILURE() << "nvidia-smi is not run while NVML answers";
    return std::string();
  };
  testing::LogCapture log;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread watch([&, c = ctx] { Watch(c, opts); });

  // The watch may open the library after the first of these.
  const auto answer = [&](const std::string& s) { standin.Answer("version 12.535\n" + s); };
  answer("temp 0 60\ngraphics 0 4242 300\nsm 0 4242 70\nname 4242 /usr/games/game\n");
  EXPECT_TRUE(changes.WaitFor(1));
  answer("temp 0 60\n");
  EXPECT_TRUE(changes.WaitFor(2));
  answer("temp 0 83\n");
  EXPECT_TRUE(changes.WaitFor(3));
  EXPECT_TRUE(opts.readings->TooHot());
  EXPECT_EQ(opts.readings->TemperatureC(), 83);
  answer("temp 0 75\n");
  EXPECT_TRUE(changes.WaitFor(4));
  cancel();
  watch.join();
  EXPECT_EQ(changes.Seen(), (std::vector<std::string>{"begin game", "end ", "begin ", "end "}));
  EXPECT_FALSE(opts.readings->TooHot());
  EXPECT_EQ(opts.readings->TemperatureC(), 75);
  EXPECT_TRUE(log.Contains("GPU watch: NVML 12.535 / 顯示卡監看：NVML 12.535"));
  EXPECT_TRUE(log.Contains("Your own program is using the GPU (game); idle work is paused"));
  EXPECT_TRUE(log.Contains("GPU at 83 °C, the cap is 80 °C; idle work is paused / 顯示卡 83 °C，已達上限 80 °C，閒置工作已暫停"));
  EXPECT_TRUE(log.Contains("GPU cooled to 75 °C; idle work resumes / 顯示卡已降到 75 °C，閒置工作恢復"));
}

// A card that stops answering (fallen off the bus): the log says so once,
// the temperature becomes unknown rather than stay as it was, the cap that
// held idle work lets go after its blind hold and says so, and the library
// is opened again until the card answers.
TEST(WatchNVML, ACardThatStopsAnswering) {
  StandIn standin("version 12.535\ntemp 0 90\n");
  testing::WatchChanges changes;
  std::atomic<int64_t> seconds{0};
  Options opts;
  opts.nvmlLibrary = standinPath();
  opts.every = 1ms;
  opts.maxTempC = 80;
  opts.capBlindHold = 30s;
  opts.thresholds.Quiet = 10s;
  opts.own = [] { return std::set<int64_t>{}; };
  opts.fullscreen = [] { return false; };
  // Every look at the clock is a second later.
  opts.now = [&] { return Clock::time_point{} + std::chrono::seconds(++seconds); };
  opts.readings = std::make_shared<Readings>();
  opts.changed = [&](bool active, const std::string& program) { changes.Add(active, program); };
  testing::LogCapture log;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread watch([&, c = ctx] { Watch(c, opts); });
  // Ended on every way out of the test, a failed assertion's included: a
  // thread left running would end the whole test program.
  struct Ender {
    CancelFunc& cancel;
    std::thread& thread;
    ~Ender() {
      cancel();
      if (thread.joinable()) thread.join();
    }
  } ender{cancel, watch};

  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(opts.readings->TemperatureC(), 90);
  standin.Answer("version 12.535\nlost 15\n");
  EXPECT_TRUE(log.WaitFor("GPU watch: the card stopped answering (GPU is lost (NVML 15)); the temperature is unknown"));
  EXPECT_TRUE(testing::Eventually([&] { return !opts.readings->TemperatureC(); }));
  EXPECT_TRUE(changes.WaitFor(2));
  EXPECT_TRUE(log.Contains("GPU watch: no temperature for 30s; the cap no longer holds idle work / "
                           "顯示卡監看：30s 沒有溫度讀數，溫度上限不再暫停閒置工作"));
  EXPECT_FALSE(opts.readings->TooHot());
  standin.Answer("version 12.535\ntemp 0 60\n");
  EXPECT_TRUE(testing::Eventually([&] { return opts.readings->TemperatureC() == 60; }));
  EXPECT_TRUE(log.Contains("GPU watch: the card is watched again through NVML"));
  cancel();
  watch.join();
  EXPECT_EQ(changes.Seen(), (std::vector<std::string>{"begin ", "end "}));
  auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("stopped answering") != std::string::npos; }),
            1);
}

// Without NVML nvidia-smi serves both: pmon and the temperature query, of
// the card named when there is one.
TEST(WatchNVML, NvidiaSmiTakesOverAndSaysWhy) {
  testing::TempDir dir;
  const std::string missing = (dir / "libnvidia-ml.so.1").string();
  std::vector<std::vector<std::string>> calls;
  auto [ctx, cancel] = WithCancel(Background());
  Clock::time_point now{};
  Options opts;
  opts.nvmlLibrary = missing;
  opts.program = "nvidia-smi";
  opts.every = 0s;
  opts.maxTempC = 70;
  opts.card = {.Index = 1, .UUID = ""};
  opts.own = [] { return std::set<int64_t>{}; };
  opts.fullscreen = [] { return false; };
  opts.now = [&] { return now; };
  opts.run = [&](const Context&, const std::string&, const std::vector<std::string>& args) -> Result<std::string> {
    calls.push_back(args);
    if (calls.size() == 4) cancel();
    now += 5s;
    if (args[0] == "pmon") return std::string("# gpu pid type sm mem enc dec fb command\n");
    return std::string("8192, 71\n");
  };
  std::vector<std::string> seen;
  opts.changed = [&](bool active, const std::string& program) { seen.push_back(active ? "begin" : "end"); };
  testing::LogCapture log;
  Watch(ctx, opts);
  const std::vector<std::string> pmon{"pmon", "-c", "1", "-s", "um", "-i", "1"},
      temp{"--query-gpu=memory.total,temperature.gpu", "--format=csv,noheader,nounits", "-i", "1"};
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{pmon, temp, pmon, temp}));
  EXPECT_EQ(seen, (std::vector<std::string>{"begin"}));
  // The loader's own words, which name the library.
  EXPECT_TRUE(log.Contains("GPU watch: nvidia-smi (NVML: "));
  EXPECT_TRUE(log.Contains(missing));
  EXPECT_TRUE(log.Contains("GPU at 71 °C, the cap is 70 °C"));
}

TEST(WatchNVML, OwnerUseOffWatchesTheCapAlone) {
  StandIn standin("temp 0 90\ncompute 0 4242 4000\nsm 0 4242 99\n");
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::string> seen;
  Options opts;
  opts.nvmlLibrary = standinPath();
  opts.ownerUse = false;
  opts.maxTempC = 85;
  opts.every = 0s;
  opts.own = [] { return std::set<int64_t>{}; };
  opts.fullscreen = [] { return true; };
  opts.changed = [&](bool active, const std::string& program) {
    seen.push_back(fmt::format("{} {}", active, program));
    cancel();
  };
  testing::LogCapture log;
  Watch(ctx, opts);
  EXPECT_EQ(seen, (std::vector<std::string>{"true "}));
  EXPECT_FALSE(log.Contains("Your own program"));
}

// NVML's temperature costs nothing: the status has it without a cap.
TEST(WatchNVML, TheTemperatureIsReadWithoutACap) {
  StandIn standin("temp 0 64\n");
  auto [ctx, cancel] = WithCancel(Background());
  Options opts;
  opts.nvmlLibrary = standinPath();
  opts.every = 0s;
  opts.readings = std::make_shared<Readings>();
  int samples = 0;
  opts.fullscreen = [&, c = cancel] {
    if (++samples == 2) c();
    return false;
  };
  Watch(ctx, opts);
  EXPECT_EQ(opts.readings->TemperatureC(), 64);
  EXPECT_FALSE(opts.readings->TooHot());
}

TEST(WatchNVML, NothingToWatchWithoutCapOrOwnerUse) {
  Options opts;
  opts.nvmlLibrary = standinPath();
  opts.ownerUse = false;
  testing::LogCapture log;
  Watch(Background(), opts);  // returns at once, without opening a source
  EXPECT_FALSE(log.Contains("GPU watch:"));
}

}  // namespace
}  // namespace zent::ownerwatch
