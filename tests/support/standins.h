// The outside programs of paid work, for tests on Linux: a llama-cli
// stand-in (llama.cpp is not packaged here) and a tiny scene for the real
// Blender of the test machine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zent::testing {

// llama.cpp's timing report on standard error, with the prompt line (5
// tokens), the generation line (31 runs) and the sampling and total lines
// that must not count either.
extern const char kLlamaTimings[];

// A llama-cli stand-in written into a directory of its own. It refuses any
// argument list other than the 11 of a generation (exit 2), records the
// arguments, fails like llama-cli when the model file is missing or empty
// (exit 1), and otherwise prints the contents of `stdout_file` and writes
// those of `stderr_file` to standard error. Two prompts change what it does:
//   "wait..."    records its pid, then blocks at a gate (WaitAtGate);
//   "forever..." records its pid, then never ends.
class LlamaStandin {
 public:
  explicit LlamaStandin(const std::filesystem::path& dir);

  const std::filesystem::path& program() const { return program_; }
  // An existing model file to name in payloads and settings.
  const std::filesystem::path& model() const { return model_; }
  std::filesystem::path stdout_file() const { return dir_ / "stdout"; }
  std::filesystem::path stderr_file() const { return dir_ / "stderr"; }
  // The arguments of the last run (empty when it never ran).
  std::vector<std::string> LastArgs() const;
  // How many times it was started.
  int Calls() const;
  // The pid the last "wait" or "forever" run recorded; 0 before.
  int Pid() const;
  // Waits (up to 10 s) until a "wait" run blocks at the gate, then lets it
  // go on; false when none came.
  bool WaitAndRelease() const;
  // As WaitAndRelease, but holds the gate until the returned file
  // descriptor is closed (ReleaseGate); -1 when none came.
  int WaitAtGate() const;
  static void ReleaseGate(int fd);

 private:
  std::filesystem::path dir_, program_, model_;
};

// An nvidia-smi stand-in for a machine with several cards, in a directory
// of its own to put first on PATH. It answers the card queries the worker
// makes (every card, or the one card --id= names by index or UUID, and the
// older name, memory and driver query) from the cards it was given, and
// pmon with a header that has the gpu column and the process lines last
// given to SetProcesses. Anything else exits 6.
class NvidiaSmiStandin {
 public:
  struct Card {
    int index;
    std::string uuid, model;
    int mib;
    std::string driver;
  };
  NvidiaSmiStandin(const std::filesystem::path& dir, const std::vector<Card>& cards);

  const std::filesystem::path& dir() const { return dir_; }
  // pmon's lines from now on, each "gpu pid type sm mem enc dec fb command";
  // replaced whole, so a run never reads half of them.
  void SetProcesses(const std::vector<std::string>& lines) const;

 private:
  std::filesystem::path dir_;
};

// True while `pid` runs (a zombie does not count).
bool ProcessAlive(int pid);

// A .blend file with a cube, a camera and a sun, set to render 32x24 with
// Cycles on the CPU, 4 samples, no denoising: made once by Blender's own
// Python (tests/data/tiny-scene.py) and kept in the build directory. Empty
// when Blender failed.
std::filesystem::path TinyBlendScene();

}  // namespace zent::testing
