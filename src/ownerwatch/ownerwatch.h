// Owner use of the GPU: whether a program that is not the worker's own (a
// game, a renderer, a training run) is using the card, so that idle work
// can step aside without the owner pressing anything.
//
// nvidia-smi's process monitor ("pmon") is sampled every few seconds. It is
// the one listing that shows graphics and compute processes alike, with
// their share of the streaming multiprocessors and their frame-buffer
// memory, from the same driver tool on Linux and Windows; the compute-apps
// query would miss every game. The worker's own process tree (miner, Rigel,
// the Folding@home client, llama-cli, Blender, the owner's command) never
// counts. Memory alone counts only for a compute process: a desktop's
// compositor or a browser holds hundreds of MiB as a graphics process while
// the card is otherwise idle, and must not keep idle work paused for ever.
// On Windows a full-screen Direct3D program or presentation mode counts at
// once, from the shell's notification state.
//
// Hysteresis keeps a short spike from pausing or resuming anything: owner
// use begins after two samples in a row over a threshold and ends once no
// sample has been over it for the quiet period.
#pragma once

#include <cstdint>
#include <functional>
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

// The label under which the shell's full-screen state is reported.
inline constexpr std::string_view kFullScreenProgram = "full-screen program";

struct Options {
  Thresholds thresholds;
  Duration every = std::chrono::seconds(5);
  // The longest one nvidia-smi run may take.
  Duration timeout = std::chrono::seconds(4);
  // Runs nvidia-smi; default the live runner.
  gpu::Runner run;
  // The nvidia-smi to run; empty: the first of the host's usual places that
  // exists. None found: nothing is run (Linux without NVIDIA's driver).
  std::string program;
  // The card a worker of its own watches, by nvidia-smi's index: processes
  // on other cards are other workers' business. -1: every card (the worker
  // for the machine's best card). A process whose card is not printed
  // counts wherever it runs.
  int64_t cardIndex = -1;
  // The worker's own processes; default this process and its descendants.
  std::function<std::set<int64_t>()> own;
  // The shell's full-screen state; default the host's (never on Linux).
  std::function<bool()> fullscreen;
  std::function<Clock::time_point()> now;
  // Called on the watch's thread whenever owner use begins or ends.
  std::function<void(bool active, const std::string& program)> changed;
};

// Samples until `ctx` ends, logging each change in both languages and
// calling opts.changed. Returns at once when there is nothing to watch.
void Watch(const Context& ctx, Options opts);

// This process and every process started below it, as the system lists them now.
std::set<int64_t> OwnProcesses();

namespace detail {
// Windows: the shell reports a full-screen Direct3D program or presentation
// mode. Always false elsewhere.
bool hostFullScreen();
int64_t selfPID();
}  // namespace detail

}  // namespace zent::ownerwatch
