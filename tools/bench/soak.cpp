// The worker over a long life of hand-overs. The real worker runs against
// the reference coordinator (in this process), with its idle work installed
// from an HTTPS mirror on loopback: the substitute Folding@home client and
// the substitute miner package with the tests' Rigel, taking turns every
// minute. Paid jobs come one after another; each one is a hand-over: the
// idle work yields the GPU, the job runs, its result is accepted, and the
// idle work is back. The worker's resident memory, threads and open
// descriptors are printed every so many hand-overs, and held to two goals:
// after a warm-up of WARMUP hand-overs of each idle work, HANDOVERS more
// add at most 256 KiB to the worker as it is with that idle work, and the
// idle worker after all that work is within 2 MiB of its idle figure before
// the first job.
//
//   zent-soak [HANDOVERS=1000] [WARMUP=25] [llama|blender]
//
// llama jobs run the tests' llama-cli stand-in (a shell script: about a
// second a hand-over, most of it the job loop's poll interval); blender jobs
// render the tests' tiny scene with the real Blender (seconds each). Needs
// the built worker and the test helpers fah_substitute and minerproc_rigel
// (ZENT_BUILD_DIR names the build, as for the tests), nginx and openssl for
// the mirror, Blender for blender jobs; `make soak` builds what it needs and
// runs it. Its Rigel counts as a miner for the mining tests: not beside
// them. ZENT_SOAK_WRAP runs the worker under another program, e.g.
// "heaptrack -o /tmp/worker" to see what allocated the memory that stays.
// Exits 0 when both goals are met, 1 when one is missed, 2 when the soak
// itself could not run (or was interrupted).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "support/eventually.h"
#include "support/idlework.h"
#include "support/standins.h"
#include "support/support.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zent;
using testing::ReadFile;

constexpr long kGrowthGoalKiB = 256;
constexpr long kIdleGoalKiB = 2048;
// Time for the worker to settle once idle: the last heartbeats and the idle
// provider's first moments.
constexpr auto kSettle = 5s;

std::atomic<bool> interrupted{false};

// Waits for `cond` as the tests do; gives up at once on Ctrl+C.
template <typename F>
bool waitFor(F cond, std::chrono::milliseconds limit) {
  return testing::Eventually([&] { return interrupted || cond(); }, limit) && !interrupted;
}

struct Figures {
  long rssKiB = 0;
  long anonKiB = 0;
  size_t threads = 0;
  size_t fds = 0;
};

size_t entries(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

long statusKiB(const std::string& status, const std::string& key) {
  auto at = status.find("\n" + key + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size() + 2);
}

Figures measure(pid_t pid) {
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::string status = "\n" + ReadFile(proc / "status");
  return {statusKiB(status, "VmRSS"), statusKiB(status, "RssAnon"), entries(proc / "task"), entries(proc / "fd")};
}

// The worker's own process: the started one, or under a wrapper the
// descendant that runs the worker; 0 while there is none.
pid_t findWorker(pid_t pid) {
  if (ReadFile(fmt::format("/proc/{}/stat", pid)).find("(zent-gpu-worker)") != std::string::npos) return pid;
  std::istringstream children(ReadFile(fmt::format("/proc/{}/task/{}/children", pid, pid)));
  for (pid_t child; children >> child;) {
    if (pid_t found = findWorker(child)) return found;
  }
  return 0;
}

fs::path onPath(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  }
  return {};
}

// The idle work that comes back after a hand-over.
enum Idle { Folding, Mining };
constexpr const char* kIdleNames[] = {"folding", "mining"};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// The worker (or its wrapper) as a child whose output goes to a file: nobody
// reads it while the soak runs, and a pipe would fill and stop the worker.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
        const fs::path& out) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }
  // Asks `target` (the worker under any wrapper) to stop and waits for the
  // child, so that a wrapper such as heaptrack writes its report.
  void Stop(pid_t target) {
    if (pid_ == 0) return;
    ::kill(target ? target : pid_, SIGTERM);
    if (testing::Eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 60s)) pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class Soak {
 public:
  explicit Soak(bool blender) : blender_(blender) {}

  // The mirror, the coordinator and the worker, until its idle work runs.
  bool Start() {
    if (!mirror_.Started()) return fail("the HTTPS mirror did not start: " + mirror_.Error());
    if (blender_ && (blenderPath_ = onPath("blender")).empty()) return fail("Blender is not installed");
    if (blender_ && (scene_ = testing::TinyBlendScene()).empty()) return fail("Blender could not make the scene");
    server_ = std::make_unique<coordinator::Server>(coord_);
    auto port = server_->Start("127.0.0.1", 0);
    if (!port) return fail("the coordinator did not start: " + port.error().Message());
    testing::WriteFile(box_.cwd() / "config.yaml", config());
    startWorker(fmt::format("http://127.0.0.1:{}", *port));
    if (!waitFor([&] { return (pid_ = findWorker(worker_->Pid())) != 0; }, 20s))
      return fail("the worker did not start");
    if (!waitFor([&] { return !coord_.State()["workers"].empty(); }, 60s)) return fail("the worker did not register");
    if (!waitFor([&] { return folds() > 0; }, 60s)) return fail("Folding@home never folded");
    return true;
  }

  // One paid job, from its queueing to the idle work running again; which
  // idle work that is, or none when it did not come back. The idle work is
  // back when a heartbeat sent after the job's result was accepted says so
  // (an older one may still say so from before the job) and the idle work
  // itself shows it: a new fold command, or a new Rigel.
  std::optional<Idle> HandOver(int64_t id) {
    size_t foldsBefore = folds();
    int rigelBefore = rigel();
    coord_.Enqueue(job(id));
    if (!waitFor([&] { return coord_.State()["results"].contains(std::to_string(id)); }, 120s)) {
      fail(fmt::format("job {} got no accepted result", id));
      return std::nullopt;
    }
    // Heartbeats carry whole seconds: one of a later second than the one
    // the result was seen in was sampled after the result.
    const int64_t resultSecond =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::optional<Idle> back;
    waitFor(
        [&] {
          auto beat = lastHeartbeat();
          if (!beat || beat->value("ts", int64_t{0}) <= resultSecond) return false;
          const std::string state = beat->value("state", "");
          int r = rigel();
          if (state == "folding" && folds() > foldsBefore) back = Folding;
          if (state == "mining" && beat->value("miningState", "") == "running" && r != rigelBefore &&
              testing::ProcessAlive(r)) {
            back = Mining;
          }
          return back.has_value();
        },
        60s);
    if (!back) fail(fmt::format("the idle work did not come back after job {}", id));
    return back;
  }

  Figures Now() const { return measure(pid_); }
  bool Settle() const {
    waitFor([] { return false; }, kSettle);
    return !interrupted;
  }
  // Why the soak stopped, with the end of the worker's output.
  std::string Failure() const {
    std::string out = ReadFile(box_.root() / "worker.out");
    size_t from = out.size();
    for (int lines = 0; lines < 20 && from > 0; ++lines) from = out.rfind('\n', from - 1);
    return (interrupted ? "interrupted" : failure_) + "\n--- the worker's last lines:\n" +
           out.substr(from == std::string::npos ? 0 : from);
  }
  void Stop() {
    if (worker_) worker_->Stop(pid_);
  }

 private:
  bool fail(const std::string& why) {
    failure_ = why;
    return false;
  }

  std::string config() const {
    return fmt::format(
        "gpu_model: Soak GPU\nvram_mb: 8192\ndriver: 555.1\nautostart: false\n"
        "heartbeat_interval_sec: 1\npoll_interval_sec: 1\n"
        // No model configured: no benchmark; the jobs name their model.
        "llama_cli_path: {}\nblender_path: {}\nwork_dir: {}\njobs:\n  input_dirs: [{}, {}]\n"
        // One platform slot for the whole soak: an owner slot takes no jobs.
        "timeshare:\n  slot_minutes: 1440\n  log_path: {}\n"
        "mining:\n  enabled: true\n  data_dir: {}\n  pool: pool.example.org:3333\n"
        "fah:\n  enabled: true\n  team_id: 7\n  data_dir: {}\n"
        "public_good:\n  mode: rotation\n  rotate_minutes: 1\n  providers: [fah, zent-mining]\n{}",
        llama_.program().string(), blenderPath_.string(), (box_.root() / "work").string(),
        llama_.model().parent_path().string(), scene_.empty() ? llama_.model().parent_path().string() : scene_.parent_path().string(),
        (box_.root() / "timeshare.log").string(), (box_.root() / "miner").string(), fahDir().string(),
        mirror_.NetworkSection());
  }

  void startWorker(const std::string& url) {
    std::vector<std::string> args;
    if (const char* wrap = std::getenv("ZENT_SOAK_WRAP")) {
      std::istringstream words(wrap);
      for (std::string w; words >> w;) args.push_back(w);
    }
    args.insert(args.end(), {(box_.bin() / "zent-gpu-worker").string(), "-server", url});
    worker_ = std::make_unique<Child>(args, box_.Env(), box_.cwd(), box_.root() / "worker.out");
  }

  Json job(int64_t id) const {
    if (blender_) {
      return {
          {"id", id}, {"task_type", "blender_render"}, {"payload", {{"blend_file", scene_.string()}, {"frame", 1}}}};
    }
    return {{"id", id},
            {"task_type", "llama_cpp"},
            {"payload", {{"prompt", "hello"}, {"n_predict", 8}, {"model_path", llama_.model().string()}}}};
  }

  // The worker's last heartbeat as the coordinator holds it.
  std::optional<Json> lastHeartbeat() const {
    Json beats = coord_.State()["heartbeats"];
    if (!beats.is_object() || beats.empty()) return std::nullopt;
    return beats.begin().value();
  }

  fs::path fahDir() const { return box_.root() / "fah"; }
  size_t folds() const { return count(ReadFile(fahDir() / "commands.log"), R"({"cmd":"state","state":"fold"})"); }
  int rigel() const { return testing::ReadPidFile(box_.root() / "miner" / "zent-miner" / "logs" / "rigel.pid"); }

  bool blender_;
  fs::path scene_, blenderPath_;
  testing::WorkerSandbox box_;
  testing::IdleWorkMirror mirror_;
  testing::LlamaStandin llama_{box_.root() / "llama"};
  coordinator::Coordinator coord_{coordinator::Config{}};
  std::unique_ptr<coordinator::Server> server_;
  std::unique_ptr<Child> worker_;
  pid_t pid_ = 0;
  std::string failure_;
};

// The coordinator in this process logs every request; the figures are what
// the soak prints.
class Quiet : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

// The hand-overs to one idle work, and the figures after them: the first
// once every idle work is past its warm-up, and the latest.
struct Track {
  int handovers = 0;
  int counted = 0;  // after the warm-up
  Figures first, last;
};

void printRow(const std::string& label, const Figures& f, const std::array<Track, 2>& tracks, double seconds) {
  std::printf("%-16s %9ld %9ld %8zu %5zu   %4d / %-4d %8.0f\n", label.c_str(), f.rssKiB, f.anonKiB, f.threads, f.fds,
              tracks[Folding].handovers, tracks[Mining].handovers, seconds);
  std::fflush(stdout);
}

bool verdict(const std::string& what, long kib, long goal) {
  bool met = kib <= goal;
  std::printf("%-52s %+6ld KiB (goal: at most %ld KiB) %s\n", what.c_str(), kib, goal, met ? "met" : "MISSED");
  return met;
}

// Each idle work against itself: a worker that mines holds more than one
// that folds (the miner's watcher and exit waiter, Rigel's log), which is
// no growth.
bool growthMet(const std::array<Track, 2>& tracks) {
  bool met = true;
  for (Idle idle : {Folding, Mining}) {
    const Track& t = tracks[idle];
    if (t.counted == 0) {
      std::printf("%s: no hand-overs after the warm-up\n", kIdleNames[idle]);
      continue;
    }
    met &= verdict(fmt::format("{}: growth over its {} hand-overs after the warm-up", kIdleNames[idle], t.counted),
                   t.last.rssKiB - t.first.rssKiB, kGrowthGoalKiB);
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  int handovers = argc > 1 ? std::atoi(argv[1]) : 1000;
  int warmup = argc > 2 ? std::atoi(argv[2]) : 25;
  std::string kind = argc > 3 ? argv[3] : "llama";
  if (handovers <= 0 || warmup < 0 || (kind != "llama" && kind != "blender")) {
    std::fprintf(stderr, "usage: zent-soak [HANDOVERS=1000] [WARMUP=25] [llama|blender]\n");
    return 2;
  }
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  log::SetSink(std::make_shared<Quiet>());
  Soak soak(kind == "blender");
  auto fail = [&] {
    std::fprintf(stderr, "soak: %s\n", soak.Failure().c_str());
    return 2;
  };
  if (!soak.Start() || !soak.Settle()) return fail();
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::printf("%-16s %9s %9s %8s %5s   %-11s %8s\n", "hand-overs", "rss KiB", "anon KiB", "threads", "fds",
              "fold / mine", "seconds");
  const Figures idle = soak.Now();
  std::array<Track, 2> tracks{};
  printRow("idle", idle, tracks, 0);
  // The warm-up lasts until every idle work has had `warmup` hand-overs
  // (the idle work takes turns every minute, some 60 hand-overs); then
  // `handovers` more are counted.
  auto warm = [&] { return tracks[Folding].handovers >= warmup && tracks[Mining].handovers >= warmup; };
  const int every = std::max(1, handovers / 20), warmupLimit = 2 * warmup + 300;
  for (int64_t id = 1, counted = 0; counted < handovers; ++id) {
    if (!warm() && id > warmupLimit) {
      std::fprintf(stderr, "soak: the idle work did not take turns within %d hand-overs\n", warmupLimit);
      return 2;
    }
    bool counts = warm();
    auto back = soak.HandOver(id);
    if (!back) return fail();
    Track& t = tracks[*back];
    Figures now = soak.Now();
    if (++t.handovers == warmup) printRow(fmt::format("{} (warm {})", id, kIdleNames[*back]), now, tracks, elapsed());
    if (!counts) continue;
    if (t.counted++ == 0) t.first = now;
    t.last = now;
    if (++counted % every == 0 || counted == handovers) printRow(std::to_string(id), now, tracks, elapsed());
  }
  if (!soak.Settle()) return fail();
  Figures after = soak.Now();
  printRow("idle after", after, tracks, elapsed());
  bool growth = growthMet(tracks);
  bool back = verdict("idle after work against idle before", after.rssKiB - idle.rssKiB, kIdleGoalKiB);
  soak.Stop();
  return growth && back ? 0 : 1;
}
