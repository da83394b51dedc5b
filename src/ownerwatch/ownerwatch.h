// Owner use of the GPU: whether a program that is not the worker's own (a
// game, a renderer, a training run) is using the card, so that idle work
// can step aside without the owner pressing anything; and the temperature
// cap, which makes idle work step aside the same way while the card is hot.
//
// One watch samples the card once a second through the driver's management
// library (NVML, see nvml.h): its graphics and compute process lists with
// their memory, each process's share of the streaming multiprocessors, the
// temperature. Without that library it falls back to nvidia-smi every few
// seconds: the process monitor ("pmon"), the one listing that shows
// graphics and compute processes alike with their SM share and frame-buffer
// memory (the compute-apps query would miss every game), and the
// temperature query. The worker's own process tree (miner, Rigel,
// the Folding@home client, llama-cli, Blender, the owner's command) never
// counts. Memory alone counts only for a compute process: a desktop's
// compositor or a browser holds hundreds of MiB as a graphics process while
// the card is otherwise idle, and must not keep idle work paused for ever.
// On Windows a full-screen program (exclusive Direct3D, or the borderless
// and flip-model windows most games use now) or presentation mode counts at
// once, from the shell's notification state.
//
// Hysteresis keeps a short spike from pausing or resuming anything: owner
// use begins after two samples in a row over a threshold and ends once no
// sample has been over it for the quiet period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "gpu/gpu.h"

namespace zent::ownerwatch {

// One process of a pmon sample. -1 where nvidia-smi printed "-" or had no
// such column.
struct GPUProcess {
  int64_t PID = 0;
  std::string Name;
  int64_t SMPercent = -1;
  int64_t MemoryMiB = -1;
  // pmon's type: "C" compute, "G" graphics, "C+G" both; empty when not
  // printed.
  std::string Type;
  // The index of the card the process runs on (pmon's "gpu" column).
  int64_t GPU = -1;
  // Whether the process runs compute work (a CUDA or OpenCL context).
  bool Compute() const;
  bool operator==(const GPUProcess&) const = default;
};

// The processes of `nvidia-smi pmon -c 1 -s um` output. Columns are found
// by the header's names ("gpu", "pid", "type", "sm", "fb", "command"), which
// differ between driver versions; lines that do not fit are skipped.
// nvidia-smi prints one line per GPU with no process ("-" as the pid); those
// are left out.
std::vector<GPUProcess> ParsePmon(std::string_view out);
// The processes of `procs` that run on card `index`, or all with -1.
std::vector<GPUProcess> OnCard(std::vector<GPUProcess> procs, int64_t index);

struct Thresholds {
  int64_t MinPercent = 10;  // SM share of one foreign process that counts
  int64_t MinMiB = 256;     // frame-buffer memory of one foreign compute process that counts
  Duration Quiet = std::chrono::seconds(60);
};

// The first process of `procs` that is not in `own` and is the owner's use:
// its SM share at or over MinPercent, or a compute process holding at least
// MinMiB. A graphics-only process holding memory without using the GPU is
// not.
std::optional<GPUProcess> Foreign(const std::vector<GPUProcess>& procs, const std::set<int64_t>& own,
                                  const Thresholds& t);

// The hysteresis, fed one sample at a time.
class Detector {
 public:
  explicit Detector(Thresholds t) : t_(t) {}
  // One sample taken at `now`: the foreign program over a threshold (its
  // name), or none; `fullscreen` when the shell reports a full-screen
  // program. Returns true when Active() changed.
  bool Observe(Clock::time_point now, const std::optional<std::string>& foreign, bool fullscreen);
  bool Active() const { return active_; }
  // The program that began owner use ("full-screen program" for the
  // shell's state).
  const std::string& Program() const { return program_; }

 private:
  Thresholds t_;
  bool active_ = false;
  int over_ = 0;  // samples over a threshold in a row
  Clock::time_point last_over_{};
  std::string program_;
};

// The temperature cap's hysteresis: idle work steps aside at the first
// reading at or above the cap and comes back once every reading has been at
// least kCoolMargin below it for the quiet period. A sample without a
// reading changes nothing, for a while: a card that stops answering would
// otherwise hold idle work for ever, so a hold that has had no reading for
// `blind` ends (Blind() then says why).
class TempCap {
 public:
  static constexpr int64_t kCoolMargin = 5;
  // `maxC` 0: no cap, never hot.
  TempCap(int64_t maxC, Duration quiet, Duration blind = kCapBlindHold) : max_(maxC), quiet_(quiet), blind_(blind) {}
  static constexpr Duration kCapBlindHold = std::chrono::minutes(5);
  bool On() const { return max_ > 0; }
  int64_t MaxC() const { return max_; }
  Duration BlindHold() const { return blind_; }
  // Returns true when Hot() changed.
  bool Observe(Clock::time_point now, std::optional<int64_t> tempC);
  bool Hot() const { return hot_; }
  // The last change of Hot() ended a hold that had no reading for too long.
  bool Blind() const { return blind_released_; }

 private:
  int64_t max_;
  Duration quiet_;
  Duration blind_;
  bool hot_ = false;
  bool blind_released_ = false;
  std::optional<Clock::time_point> coolSince_;
  Clock::time_point lastReading_{};
};

// What the watch saw last, for readers on other threads (status, metrics).
class Readings {
 public:
  // The temperature cap holds idle work now.
  bool TooHot() const { return hot_.load(); }
  // The card's temperature at the last sample that had one (read by NVML
  // always, by nvidia-smi only for a cap); none once several samples in a
  // row had none, so that a card that stopped answering never shows a
  // temperature of the past.
  std::optional<int64_t> TemperatureC() const;
  // `tempC` none keeps the last temperature.
  void Publish(bool hot, std::optional<int64_t> tempC);
  void ForgetTemperature();

 private:
  static constexpr int64_t kNone = INT64_MIN;
  std::atomic<bool> hot_{false};
  std::atomic<int64_t> temp_{kNone};
};

// Whether idle work runs on the card, as the worker last judged it (the
// status watch does, every two seconds). The watch needs to notice the
// owner's program within two seconds only while there is idle work to take
// the card back from; otherwise it samples seldom, since on an idle worker
// each wake-up costs as much CPU as the sample it takes, and it is woken at
// once when idle work starts.
class IdleWork {
 public:
  void Set(bool running);
  bool Running() const;
  // Waits until idle work runs, `d` passes or `ctx` ends; false when `ctx`
  // ended.
  bool WaitRunning(const Context& ctx, Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool running_ = false;
};

// Whether the watch may sample seldom: no idle work runs and the watch is
// not `alert` (holding idle work back for owner use or heat, having just
// let it go, or having just seen a program that would count). Never
// without an IdleWork to ask.
bool MayRest(const IdleWork* idle, bool alert);

// The card the watch samples: by UUID when given, else by index; neither,
// the card the worker offers (NVIDIA's card with the most memory).
struct CardRef {
  std::optional<unsigned> Index;
  std::string UUID;
  bool operator==(const CardRef&) const = default;
};

// The temperature of the card in nvidia-smi's "memory.total,
// temperature.gpu" lines (no header, no units): the first line's when
// `first`, else the card's with the most memory.
std::optional<int64_t> ParseTemperature(std::string_view out, bool first);

// The label under which the shell's full-screen state is reported.
inline constexpr std::string_view kFullScreenProgram = "full-screen program";

struct Options {
  Thresholds thresholds;
  // Whether owner use is watched (public_good.yield_to_apps).
  bool ownerUse = true;
  // The temperature cap in °C; 0 is none.
  int64_t maxTempC = 0;
  CardRef card;
  // The time between samples; none: kNVMLEvery with NVML, kNvidiaSmiEvery
  // with nvidia-smi, whose every run starts the driver's library afresh.
  std::optional<Duration> every;
  // Whether idle work runs; null: the watch samples every `every` always.
  std::shared_ptr<const IdleWork> idleWork;
  // The time between samples while no idle work runs and the watch holds
  // nothing back; none: `every` when that is given, else kNVMLResting or
  // kNvidiaSmiResting.
  std::optional<Duration> resting;
  // NVML is tried before nvidia-smi unless this is false.
  bool useNVML = true;
  // The NVML library to load; empty, the driver's own.
  std::string nvmlLibrary;
  // The longest one nvidia-smi run may take.
  Duration timeout = std::chrono::seconds(4);
  // Runs nvidia-smi; default the live runner.
  gpu::Runner run;
  // The nvidia-smi to run; empty: the first of the host's usual places that
  // exists. None found: nothing is run (Linux without NVIDIA's driver).
  std::string program;
  // The worker's own processes; default this process and its descendants.
  std::function<std::set<int64_t>()> own;
  // The shell's full-screen state; default the host's (never on Linux).
  std::function<bool()> fullscreen;
  std::function<Clock::time_point()> now;
  // Called on the watch's thread whenever idle work must begin or cease to
  // step aside: `active` while owner use or the temperature cap holds it;
  // `program` the one that began owner use, empty when none.
  std::function<void(bool active, const std::string& program)> changed;
  // Where the cap's state and the temperature are published; may be null.
  std::shared_ptr<Readings> readings;
  // How long a cap that holds idle work goes on holding it without a
  // reading; none: TempCap::kCapBlindHold.
  std::optional<Duration> capBlindHold;
};

// Samples in a row without a temperature after which it is unknown.
inline constexpr int kTemperatureMisses = 3;
// The waits between attempts to open the driver's library again once the
// card stopped answering: from the first, doubling, up to the last.
inline constexpr Duration kReopenFirst = std::chrono::seconds(5);
inline constexpr Duration kReopenMost = std::chrono::minutes(5);

inline constexpr Duration kNVMLEvery = std::chrono::seconds(1);
inline constexpr Duration kNvidiaSmiEvery = std::chrono::seconds(5);
// Seldom enough to cost next to nothing, often enough that a game already
// running keeps idle work from starting and the status's temperature stays
// fresh.
inline constexpr Duration kNVMLResting = std::chrono::seconds(5);
inline constexpr Duration kNvidiaSmiResting = std::chrono::seconds(30);

// Logs which source the watch uses, then samples until `ctx` ends, logging
// each change in both languages and calling opts.changed. Returns at once
// when there is nothing to watch.
void Watch(const Context& ctx, Options opts);

// This process and every process started below it, as the system lists them now.
std::set<int64_t> OwnProcesses();

namespace detail {

// The worker's own processes as last listed. Listing them costs far more
// than a sample (a walk of every process on the computer), so it is done
// only when a process that would count is not on the list, or is on a list
// a minute old (its process may have ended and a foreign one taken its ID).
class OwnList {
 public:
  static constexpr Duration kFresh = std::chrono::minutes(1);
  explicit OwnList(std::function<std::set<int64_t>()> list) : list_(std::move(list)) {}
  // Foreign() of the sample taken at `now` against the list.
  std::optional<GPUProcess> Foreign(const std::vector<GPUProcess>& procs, const Thresholds& t, Clock::time_point now);

 private:
  std::function<std::set<int64_t>()> list_;
  std::set<int64_t> own_;
  std::optional<Clock::time_point> taken_;
};

// Windows: the shell reports a full-screen program or presentation mode.
// Always false elsewhere.
bool hostFullScreen();
// Whether the shell's notification state (SHQueryUserNotificationState's
// QUERY_USER_NOTIFICATION_STATE, by value) means the owner is in front of a
// full-screen program: QUNS_BUSY (2: a full-screen window that is not
// exclusive Direct3D, such as a borderless or flip-model game, or
// presentation settings), QUNS_RUNNING_D3D_FULL_SCREEN (3) and
// QUNS_PRESENTATION_MODE (4). A locked screen, quiet time or a Store app
// says nothing about the GPU.
bool fullScreenState(int shellState);
int64_t selfPID();
}  // namespace detail

}  // namespace zent::ownerwatch
