// A stand-in worker for the job tests: it starts children, assigns them and
// then ends the way the test asks, so the test can see what survives it.
//
//   procjob_worker_posix tree DIR exit|block
//       starts a child that runs a grandchild in its process group and one
//       that escaped into a session of its own (pids in DIR/child,
//       DIR/grouped, DIR/escaped), assigns the child, prints "assigned: ERR",
//       then returns from main once DIR/go exists, or blocks until killed.
//   procjob_worker_posix unstarted
//       Assign of a never-started child and Terminate without a job.
//   procjob_worker_posix create-fails
//       the job's creation fails (descriptors run out); Assign twice.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "process/posix.h"
#include "procjob/procjob.h"

using namespace std::chrono_literals;
using namespace zent;
namespace fs = std::filesystem;

namespace {

class memorySink final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  size_t Count(std::string_view needle) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int childrenOfThisProcess() {
  int n = 0;
  for (const auto& st : process::scanProc()) n += st.ppid == ::getpid();
  return n;
}

int tree(const fs::path& dir, const std::string& end) {
  process::Options o;
  o.program = "sh";
  o.args = {"-c", "setsid sleep 1000 & echo $! > " + (dir / "escaped").string() + "; sleep 1000 & echo $! > " +
                      (dir / "grouped").string() + "; wait"};
  auto child = process::Start(o);
  if (!child) {
    std::printf("start: %s\n", child.error().Message().c_str());
    return 1;
  }
  std::ofstream(dir / "child") << child->Pid();
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  while (slurp(dir / "escaped").empty() || slurp(dir / "grouped").empty()) {
    if (!ctx.Sleep(5ms)) return 1;
  }
  // The escaped one has really left: it leads a session of its own.
  pid_t escaped = std::stoi(slurp(dir / "escaped"));
  for (;;) {
    auto st = process::readProcStat(escaped);
    if (st && st->sid == escaped) break;
    if (!ctx.Sleep(5ms)) return 1;
  }
  Error err = procjob::Assign(*child);
  std::printf("assigned: %s\n", err.Message().c_str());
  std::fflush(stdout);
  if (end == "exit") {
    // Return from main once the test has looked at the living tree.
    while (!fs::exists(dir / "go")) {
      if (!Background().Sleep(5ms)) return 1;
    }
    return 0;
  }
  for (;;) ::pause();
}

int unstarted() {
  auto sink = std::make_shared<memorySink>();
  log::SetSink(sink);
  Error err = procjob::Assign(process::Child());
  procjob::Terminate();
  std::printf("result: %s\nlog lines: %zu\nchildren: %d\n", err.Message().c_str(), sink->lines.size(),
              childrenOfThisProcess());
  return 0;
}

int createFails() {
  auto sink = std::make_shared<memorySink>();
  log::SetSink(sink);
  process::Options o;
  o.program = "sleep";
  o.args = {"1000"};
  auto child = process::Start(o);
  if (!child) return 1;
  // The undefined-behaviour sanitizer checks a type the first time it is
  // formatted and needs a descriptor for that: let it do so now.
  log::Printf("warm-up {}", Error::New("x"));
  (void)sink->Count("warm-up");
  // One free descriptor left, so the job's socket pair cannot be made.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit one{rlim_t(lowest + 1), saved.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &one);
  Error first = procjob::Assign(*child);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Descriptors are back, yet creation is not tried again.
  Error second = procjob::Assign(*child);
  (void)child->Kill();
  (void)child->Wait();
  std::printf("first: %s\nsame: %d\ncreation logged: %zu\nchildren: %d\n", first.Message().c_str(),
              int(Is(second, first) && second.Message() == first.Message()),
              sink->Count("job object: "), childrenOfThisProcess());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "tree") return tree(args[1], args[2]);
  if (args.size() == 1 && args[0] == "unstarted") return unstarted();
  if (args.size() == 1 && args[0] == "create-fails") return createFails();
  std::fprintf(stderr, "usage: procjob_worker_posix tree DIR exit|block | unstarted | create-fails\n");
  return 2;
}
