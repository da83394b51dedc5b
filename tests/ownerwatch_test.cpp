// Owner use of the GPU: nvidia-smi's process monitor as different drivers
// print it, the hysteresis that keeps spikes from pausing anything, and the
// watch loop over a scripted series of samples in which the worker's own
// miner and llama-cli never count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "ownerwatch/ownerwatch.h"
#include "process/process.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::ownerwatch {
namespace {

using namespace std::chrono_literals;

TEST(Pmon, ColumnsAreFoundByTheirNames) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<GPUProcess> want;
  };
  const Case cases[] = {
      {"recent driver, graphics and compute, one GPU idle",
       "# gpu         pid   type     sm    mem    enc    dec    jpg    ofa     fb   command \n"
       "# Idx           #    C/G      %      %      %      %      %      %     MB   name \n"
       "    0       1421     G      3      1      -      -      -      -     84   Xorg \n"
       "    0      20877   C+G     97     61      -      -      -      -   5120   Cyberpunk2077.exe \n"
       "    1          -     -      -      -      -      -      -      -      -   -  \n",
       {{1421, "Xorg", 3, 84, "G", 0}, {20877, "Cyberpunk2077.exe", 97, 5120, "C+G", 0}}},
      {"older driver without jpg and ofa, CR LF, a name with blanks",
       "# gpu        pid  type    sm   mem   enc   dec    fb   command\r\n"
       "# Idx          #   C/G     %     %     %     %    MB   name\r\n"
       "    0       4242     C     -     -     -     -   300   Blender Render\r\n",
       {{4242, "Blender Render", -1, 300, "C", 0}}},
      {"utilisation only: no memory column",
       "# gpu        pid  type    sm   mem   enc   dec   command\n"
       "    0        77     G    12     4     0     0   steam\n",
       {{77, "steam", 12, -1, "G", 0}}},
      {"no type column",
       "# gpu        pid    sm   mem    fb   command\n"
       "    0        78     1     0   900   trainer\n",
       {{78, "trainer", 1, 900, "", 0}}},
      {"no header, an error text, or nothing", "No devices were found\n    0   55  G  90  1  -  -  9000  x\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePmon(c.out), c.want);
  }
}

TEST(Pmon, OnlyForeignProcessesOverAThresholdCount) {
  const std::vector<GPUProcess> procs = {
      {100, "rigel", 99, 6000, "C"},      // the worker's own miner
      {200, "Xorg", 9, 255, "G"},         // just under both thresholds
      {300, "trainer", -1, 256, "C"},     // a compute process: memory alone is enough
      {400, "render", 10, -1, "G"},       // the SM share counts for any process
  };
  Thresholds t;
  EXPECT_EQ(Foreign(procs, {100}, t)->Name, "trainer");
  EXPECT_EQ(Foreign(procs, {100, 300}, t)->Name, "render");
  EXPECT_FALSE(Foreign(procs, {100, 300, 400}, t));
  t.MinPercent = 5;
  EXPECT_EQ(Foreign(procs, {100}, t)->Name, "Xorg");
}

TEST(Pmon, MemoryAloneCountsOnlyForComputeProcesses) {
  // A desktop with a browser open: the compositor holds 400 MiB as a
  // graphics process and the card is otherwise idle.
  struct Case {
    const char* type;
    int64_t sm;
    bool counts;
  };
  const Case cases[] = {
      {"G", 0, false}, {"G", -1, false}, {"", 0, false},  // graphics, or a driver that does not say
      {"C", 0, true},  {"C+G", 0, true},                   // compute holding memory
      {"G", 10, true},                                     // graphics busy at the SM threshold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("type \"{}\" sm {}", c.type, c.sm));
    const std::vector<GPUProcess> procs = {{1421, "Xorg", c.sm, 400, c.type}};
    EXPECT_EQ(Foreign(procs, {}, Thresholds{}).has_value(), c.counts);
  }
}

TEST(Detector, SpikesNeitherPauseNorResume) {
  // One sample every 5 s; "g" a foreign program over a threshold, "-" none,
  // "F" the shell's full-screen state; the expected state after each.
  struct Case {
    const char* name;
    std::string samples;
    std::string want;  // 'a' active, '.' not
  };
  const Case cases[] = {
      {"one spike", "-g-g-", "....."},
      {"two in a row begin", "-gg--", "..aaa"},
      {"quiet period of 60 s ends it", "gg------------", "-aaaaaaaaaaaa."},
      {"a spike during the quiet period restarts it", "gg-----g------------", "-aaaaaaaaaaaaaaaaaa."},
      {"full screen counts at once", "-F-", ".aa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d(Thresholds{});
    Clock::time_point t{};
    std::string got;
    for (char s : c.samples) {
      d.Observe(t, s == 'g' ? std::optional<std::string>("game") : std::nullopt, s == 'F');
      got += d.Active() ? 'a' : '.';
      t += 5s;
    }
    std::string want = c.want;
    std::replace(want.begin(), want.end(), '-', '.');
    EXPECT_EQ(got, want);
  }
  Detector d(Thresholds{});
  d.Observe({}, std::nullopt, true);
  EXPECT_EQ(d.Program(), kFullScreenProgram);
}

std::string pmon(const std::vector<GPUProcess>& procs) {
  std::string out = "# gpu pid type sm mem enc dec fb command\n# Idx # C/G % % % % MB name\n";
  if (procs.empty()) out += "    0      -     -     -     -     -     -     -   -\n";
  for (const auto& p : procs) out += fmt::format("    0 {} G {} 1 - - {} {}\n", p.PID, p.SMPercent, p.MemoryMiB, p.Name);
  return out;
}

TEST(Watch, ScriptedSamplesBeginAndEndOwnerUseOnce) {
  const GPUProcess rigel{11, "rigel", 99, 7000}, llama{12, "llama-cli", 80, 4000}, game{99, "game.exe", 70, 3000},
      desktop{1421, "Xorg", 0, 400};
  std::vector<std::string> samples = {pmon({rigel}), pmon({rigel, game}), pmon({rigel}), pmon({rigel, game}),
                                      pmon({game, llama})};
  // The game has left; the desktop's graphics memory does not hold owner use.
  for (int i = 0; i < 12; ++i) samples.push_back(pmon({rigel, llama, desktop}));
  samples.push_back(pmon({}));

  auto [ctx, cancel] = WithCancel(Background());
  size_t next = 0;
  Clock::time_point now{};
  std::vector<std::string> seen;
  testing::LogCapture log;
  Options opts;
  opts.program = "nvidia-smi";
  opts.useNVML = false;
  opts.every = 0s;
  opts.own = [] { return std::set<int64_t>{11, 12}; };
  opts.fullscreen = [] { return false; };
  opts.now = [&] { return now; };
  opts.run = [&](const Context&, const std::string& program, const std::vector<std::string>& args) -> Result<std::string> {
    EXPECT_EQ(args, (std::vector<std::string>{"pmon", "-c", "1", "-s", "um"}));
    now += 5s;
    if (next == samples.size()) {
      cancel();
      return Fail(Error::New("done"));
    }
    return samples[next++];
  };
  opts.changed = [&](bool active, const std::string& program) {
    seen.push_back(fmt::format("{} {} after sample {}", active ? "begin" : "end", program, next));
  };
  Watch(ctx, opts);
  EXPECT_EQ(seen, (std::vector<std::string>{"begin game.exe after sample 5", "end  after sample 17"}));
  EXPECT_TRUE(log.Contains("Your own program is using the GPU (game.exe); idle work is paused / "
                           "你的程式正在使用顯示卡（game.exe），閒置工作已暫停"));
  EXPECT_TRUE(log.Contains("The GPU is free again; idle work resumes / 顯示卡已空出，閒置工作恢復"));
}

// A game, then heat, then the game quits while the card is still hot: the
// hold goes on, and what it names follows the hold in force (no program
// while heat alone holds), until the card has cooled.
TEST(Watch, TheProgramNamedFollowsTheHoldInForce) {
  const GPUProcess game{99, "game.exe", 70, 3000};
  struct Sample {
    bool game;
    int tempC;
  };
  const std::vector<Sample> samples = {{true, 60}, {true, 60},  {true, 85},  {false, 85},
                                       {false, 85}, {false, 70}, {false, 70}, {false, 70}};
  auto [ctx, cancel] = WithCancel(Background());
  size_t next = 0;
  Clock::time_point now{};
  std::vector<std::string> seen;
  Options opts;
  opts.program = "nvidia-smi";
  opts.useNVML = false;
  opts.every = 0s;
  opts.maxTempC = 80;
  opts.thresholds.Quiet = 10s;
  opts.own = [] { return std::set<int64_t>{}; };
  opts.fullscreen = [] { return false; };
  opts.now = [&] { return now; };
  // Each sample is a pmon run, then a temperature run, 5 s each.
  opts.run = [&](const Context&, const std::string&, const std::vector<std::string>& args) -> Result<std::string> {
    now += 5s;
    if (args[0] == "pmon") {
      if (next == samples.size()) {
        cancel();
        return Fail(Error::New("done"));
      }
      return pmon(samples[next].game ? std::vector<GPUProcess>{game} : std::vector<GPUProcess>{});
    }
    if (next >= samples.size()) return Fail(Error::New("done"));
    return fmt::format("8192, {}\n", samples[next++].tempC);
  };
  opts.changed = [&](bool active, const std::string& program) {
    seen.push_back(fmt::format("{} {} after sample {}", active ? "held" : "free", program, next));
  };
  Watch(ctx, opts);
  EXPECT_EQ(seen, (std::vector<std::string>{"held game.exe after sample 2", "held  after sample 4",
                                            "free  after sample 7"}));
}

TEST(Watch, TheProcessTreeIsListedOnlyWhenAProcessWouldCount) {
  // One sample a second; the state of the card in each stretch and how
  // many times the worker's own processes are listed in all by its end.
  const GPUProcess desktop{1421, "Xorg", 2, 400, "G"}, miner{11, "rigel", 97, 6000, "C"},
      game{99, "game", 70, 3000, "G"};
  struct Stretch {
    const char* name;
    std::vector<GPUProcess> procs;
    int seconds;
    int listings;
  };
  const Stretch stretches[] = {
      {"an idle desktop: nothing would count", {desktop}, 30, 0},
      {"the worker's miner: listed once, then once a minute", {desktop, miner}, 125, 3},
      {"a game beside it: listed at each sample", {desktop, miner, game}, 3, 6},
      {"back to the miner, just listed", {desktop, miner}, 10, 6},
  };
  int listings = 0;
  detail::OwnList own([&] {
    ++listings;
    return std::set<int64_t>{11};
  });
  Clock::time_point now{};
  for (const auto& s : stretches) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < s.seconds; ++i) {
      auto f = own.Foreign(s.procs, Thresholds{}, now);
      EXPECT_EQ(f ? f->PID : 0, s.procs.size() == 3 ? 99 : 0);
      now += 1s;
    }
    EXPECT_EQ(listings, s.listings);
  }
}

// Two cards, one worker each: the owner's game on card 1 is card 1's
// business alone; a line whose card is not printed counts for every card.
TEST(Watch, AWorkerForOneCardCountsThatCardsProcessesOnly) {
  const std::string twoCards =
      "# gpu pid type sm mem enc dec fb command\n"
      "    0   11   C   99   40   -   -   7000   rigel\n"
      "    1   99   G   70   20   -   -   3000   game.exe\n";
  struct Case {
    int64_t card;
    std::string sample;
    std::string want;  // the owner-use changes the watch reports
  } cases[] = {
      {0, twoCards, ""},
      {1, twoCards, "begin game.exe"},
      {-1, twoCards, "begin game.exe"},  // the worker for the best card watches them all
      {0, "# pid type sm fb command\n   99   G   70   3000   game.exe\n", "begin game.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("card {}: {}", c.card, c.sample));
    auto [ctx, cancel] = WithCancel(Background());
    int samples = 0;
    std::string seen;
    Options opts;
    opts.program = "nvidia-smi";
    opts.every = 0s;
    opts.useNVML = false;
    if (c.card >= 0) opts.card.Index = static_cast<unsigned>(c.card);
    opts.own = [] { return std::set<int64_t>{11}; };
    opts.fullscreen = [] { return false; };
    opts.run = [&](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
      if (++samples > 3) {
        cancel();
        return Fail(Error::New("done"));
      }
      return c.sample;
    };
    opts.changed = [&](bool active, const std::string& program) { seen += (active ? "begin " : "end ") + program; };
    Watch(ctx, opts);
    EXPECT_EQ(seen, c.want);
  }
}

// With no idle work to take the card back from, the watch samples only
// every `resting`, and is woken as soon as idle work starts; while it holds
// idle work back for a game it samples every `every`, whether the provider
// still runs or not.
TEST(Watch, SamplesOftenOnlyWhileIdleWorkRunsOrIsHeldBack) {
  const std::string header = "# gpu pid type sm mem enc dec fb command\n";
  const std::string game = header + "    0   99   G   70   20   -   -   3000   game.exe\n";
  auto idle = std::make_shared<IdleWork>();
  auto [ctx, cancel] = WithCancel(Background());
  struct Sample {
    bool idleRan;
    std::string changes;  // the owner-use changes reported before it
  };
  std::vector<Sample> samples;
  std::atomic<size_t> taken{0};  // read by the test while the watch samples
  std::string changes;
  Options opts;
  opts.program = "nvidia-smi";
  opts.useNVML = false;
  opts.every = 0s;
  opts.resting = 1h;  // a rest never ends by itself here
  opts.idleWork = idle;
  opts.own = [] { return std::set<int64_t>{}; };
  opts.fullscreen = [] { return false; };
  opts.changed = [&](bool active, const std::string& program) { changes += (active ? "begin " : "end ") + program; };
  opts.run = [&](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    samples.push_back({idle->Running(), changes});
    ++taken;
    switch (samples.size()) {
      case 1:
        return header;  // the watch rests until the test starts idle work
      case 2:
      case 3:
        return game;  // owner use begins with the second sample of the game
      case 4:
        idle->Set(false);  // the session paused the provider for the game
        return game;
      case 5:
        return game;  // still sampled at once: the watch holds idle work back
      default:
        cancel();
        return Fail(Error::New("done"));
    }
  };
  std::thread watch([&, ctx = ctx] { Watch(ctx, opts); });
  EXPECT_TRUE(testing::Eventually([&] { return taken >= 1; }));
  idle->Set(true);
  watch.join();
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_FALSE(samples[0].idleRan);
  EXPECT_TRUE(samples[1].idleRan) << "sampled again before idle work started";
  EXPECT_EQ(samples[3].changes, "begin game.exe");
  EXPECT_FALSE(samples[4].idleRan);

  // Nothing running: a program seen once is looked at again at once; seen
  // no more, the watch rests, and ends with its context.
  auto [ctx2, cancel2] = WithCancel(Background());
  idle->Set(false);
  taken = 0;
  opts.run = [&](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    return ++taken == 1 ? game : header;
  };
  std::thread resting([&, ctx2 = ctx2] { Watch(ctx2, opts); });
  EXPECT_TRUE(testing::Eventually([&] { return taken >= 2; }));
  cancel2();
  resting.join();
  EXPECT_EQ(taken, 2u);
}

TEST(Watch, OwnProcessesAreThisProcessAndItsChildren) {
  process::Options o;
  o.program = testing::HelperPath("ownerwatch_game");
  auto child = process::Start(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto own = OwnProcesses();
  EXPECT_TRUE(own.contains(detail::selfPID()));
  EXPECT_TRUE(own.contains(child->Pid()));
  EXPECT_FALSE(child->Kill());
  EXPECT_TRUE(child->Wait().has_value());
}

// The shell's states by value, as SHQueryUserNotificationState reports
// them. A borderless or flip-model game is QUNS_BUSY, not the exclusive
// Direct3D state, and is the common case on Windows 10 and 11.
TEST(ShellState, EveryFullScreenStateCountsAsOwnerUse) {
  struct Case {
    int state;
    const char* name;
    bool owner;
  } cases[] = {
      {1, "QUNS_NOT_PRESENT (locked, screen saver)", false},
      {2, "QUNS_BUSY (borderless or flip-model full screen)", true},
      {3, "QUNS_RUNNING_D3D_FULL_SCREEN", true},
      {4, "QUNS_PRESENTATION_MODE", true},
      {5, "QUNS_ACCEPTS_NOTIFICATIONS", false},
      {6, "QUNS_QUIET_TIME", false},
      {7, "QUNS_APP", false},
      {0, "no state", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(detail::fullScreenState(tc.state), tc.owner);
  }
}

}  // namespace
}  // namespace zent::ownerwatch
