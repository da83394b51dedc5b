#include "support/standins.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "process/process.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kLlamaTimings[] =
    "llama_perf_sampler_print:    sampling time =       2.41 ms /    37 runs   (    0.07 ms per token, 15352.70 "
    "tokens per second)\n"
    "llama_perf_context_print:        load time =     812.27 ms\n"
    "llama_perf_context_print: prompt eval time =      95.12 ms /     5 tokens (   19.02 ms per token,    52.56 "
    "tokens per second)\n"
    "llama_perf_context_print:        eval time =    1234.56 ms /    31 runs   (   39.82 ms per token,    25.11 "
    "tokens per second)\n"
    "llama_perf_context_print:       total time =    1365.01 ms /    36 tokens\n";

namespace {

std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

LlamaStandin::LlamaStandin(const fs::path& dir) : dir_(dir), program_(dir / "llama-cli"), model_(dir / "model.gguf") {
  fs::create_directories(dir_);
  WriteFile(model_, "GGUF stand-in model\n");
  WriteFile(stdout_file(), "Paris is the capital of France.\n\nIt lies on the Seine.\n");
  WriteFile(stderr_file(), std::string("main: build = 4600 (stand-in)\n") + kLlamaTimings);
  ::mkfifo((dir_ / "gate").c_str(), 0600);
  std::string d = shQuote(dir_.string());
  WriteFile(program_, "#!/bin/sh\n"
                      "dir=" + d + "\n"
                      "echo call >> \"$dir/calls\"\n"
                      "if [ \"$#\" -ne 11 ] || [ \"$1\" != -m ] || [ \"$3\" != -p ] || [ \"$5\" != --seed ] ||\n"
                      "   [ \"$7\" != --temp ] || [ \"$8\" != 0 ] || [ \"$9\" != -n ] ||\n"
                      "   [ \"${11}\" != --no-display-prompt ]; then\n"
                      "  echo \"llama-cli stand-in: unexpected arguments: $*\" >&2\n"
                      "  exit 2\n"
                      "fi\n"
                      "printf '%s\\0' \"$@\" > \"$dir/args.tmp\" && mv \"$dir/args.tmp\" \"$dir/args\"\n"
                      "if [ ! -s \"$2\" ]; then\n"
                      "  echo \"llama_model_load: error loading model: failed to open $2\" >&2\n"
                      "  echo \"main: error: unable to load model\" >&2\n"
                      "  exit 1\n"
                      "fi\n"
                      "case \"$4\" in\n"
                      "  wait*) echo $$ > \"$dir/pid\"; read line < \"$dir/gate\" ;;\n"
                      "  forever*) echo $$ > \"$dir/pid\"; while :; do sleep 1; done ;;\n"
                      "esac\n"
                      "cat \"$dir/stdout\"\n"
                      "cat \"$dir/stderr\" >&2\n");
  fs::permissions(program_, fs::perms(0755));
}

std::vector<std::string> LlamaStandin::LastArgs() const {
  std::string raw = ReadFile(dir_ / "args");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

int LlamaStandin::Calls() const {
  std::string calls = ReadFile(dir_ / "calls");
  int n = 0;
  for (char c : calls) n += c == '\n';
  return n;
}

int LlamaStandin::Pid() const { return std::atoi(ReadFile(dir_ / "pid").c_str()); }

int LlamaStandin::WaitAtGate() const {
  int fd = -1;
  // A writer can open the FIFO without blocking only once a reader waits.
  Eventually([&] {
    fd = ::open((dir_ / "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  });
  return fd;
}

void LlamaStandin::ReleaseGate(int fd) {
  if (fd < 0) return;
  (void)!::write(fd, "\n", 1);
  ::close(fd);
}

bool LlamaStandin::WaitAndRelease() const {
  int fd = WaitAtGate();
  ReleaseGate(fd);
  return fd >= 0;
}

NvidiaSmiStandin::NvidiaSmiStandin(const fs::path& dir, const std::vector<Card>& cards) : dir_(dir) {
  fs::create_directories(dir_);
  std::string list;
  for (const Card& c : cards) {
    list += std::to_string(c.index) + ", " + c.uuid + ", " + c.model + ", " + std::to_string(c.mib) + ", " + c.driver + "\n";
  }
  WriteFile(dir_ / "cards", list);
  SetProcesses({});
  const std::string d = shQuote(dir_.string());
  WriteFile(dir_ / "nvidia-smi",
            "#!/bin/sh\n"
            "dir=" + d + "\n"
            "full=--query-gpu=index,uuid,name,memory.total,driver_version\n"
            "units=--format=csv,noheader,nounits\n"
            "case \"$*\" in\n"
            "  'pmon -c 1 -s um') echo '# gpu pid type sm mem enc dec fb command'; exec cat \"$dir/procs\" ;;\n"
            // "-i" names one card by index or UUID: only its processes.
            "  'pmon -c 1 -s um -i '*)\n"
            "    echo '# gpu pid type sm mem enc dec fb command'\n"
            "    index=$(awk -F', ' -v id=\"$7\" '$1 == id || toupper($2) == toupper(id) { print $1 }' \"$dir/cards\")\n"
            "    exec awk -v i=\"$index\" '$1 == i' \"$dir/procs\" ;;\n"
            "  \"$full $units\") exec cat \"$dir/cards\" ;;\n"
            "  \"--id=\"*\" $full $units\")\n"
            "    id=${1#--id=}\n"
            "    exec awk -F', ' -v id=\"$id\" '$1 == id || toupper($2) == toupper(id)' \"$dir/cards\" ;;\n"
            "  \"--query-gpu=name,memory.total,driver_version $units\") exec cut -d, -f3- \"$dir/cards\" ;;\n"
            "esac\n"
            "exit 6\n");
  fs::permissions(dir_ / "nvidia-smi", fs::perms(0755));
}

void NvidiaSmiStandin::SetProcesses(const std::vector<std::string>& lines) const {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  WriteFile(dir_ / "procs.next", text);
  fs::rename(dir_ / "procs.next", dir_ / "procs");
}

bool ProcessAlive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

fs::path TinyBlendScene() {
  static std::once_flag once;
  static fs::path scene;
  std::call_once(once, [] {
    fs::path target = BuildDir() / "tests" / "tiny-scene.blend";
    if (fs::exists(target)) {
      scene = target;
      return;
    }
    TempDir tmp;
    // Several test programs may make it at once: each writes its own file
    // and renames it into place.
    fs::path mine = target.string() + "." + std::to_string(::getpid());
    // Through the worker's own process module: a test that has tied a child
    // to the job reaps every other child of its process, system()'s too.
    process::Options o;
    o.program = "blender";
    o.args = {"-b", "--factory-startup", "--python", (SourceDir() / "tests" / "data" / "tiny-scene.py").string(), "--",
              mine.string()};
    o.stdout_to = process::Stream::File;
    o.stdout_file = (tmp / "make.log").string();
    o.stderr_to = process::Stream::Stdout;
    auto made = process::Run(Background(), o);
    if (!made.ok()) std::fprintf(stderr, "make the test scene: %s\n", made.error.Message().c_str());
    if (!made.ok() || !fs::exists(mine)) return;
    std::error_code ec;
    fs::rename(mine, target, ec);
    if (!ec) scene = target;
  });
  return scene;
}

}  // namespace zent::testing
