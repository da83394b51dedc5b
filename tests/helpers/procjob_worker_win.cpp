// A stand-in worker for the Windows job tests.
//
//   procjob_worker_win tree DIR exit|block
//       starts process_child_win.exe "tree DIR\grandchild" (pid in
//       DIR\child), waits for the grandchild, assigns the child, prints
//       "assigned: ERR", then returns from main once DIR\go exists, or waits
//       until killed.
//   procjob_worker_win unstarted
//       Assign of a never-started child and Terminate without a job.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "procjob/procjob.h"

using namespace std::chrono_literals;
using namespace zent;
namespace fs = std::filesystem;

namespace {

class countingSink final : public log::Sink {
 public:
  void Write(std::string_view) override { ++lines; }
  std::atomic<int> lines{0};
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path exeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

int tree(const fs::path& dir, const std::string& end) {
  process::Options o;
  o.program = (exeDir() / "process_child_win.exe").string();
  o.args = {"tree", (dir / "grandchild").string()};
  auto child = process::Start(o);
  if (!child) {
    std::printf("start: %s\n", child.error().Message().c_str());
    return 1;
  }
  std::ofstream(dir / "child") << child->Pid();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  while (slurp(dir / "grandchild").empty()) {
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
  ::Sleep(INFINITE);
  return 0;
}

int unstarted() {
  auto sink = std::make_shared<countingSink>();
  log::SetSink(sink);
  Error err = procjob::Assign(process::Child());
  procjob::Terminate();
  std::printf("result: %s\nlog lines: %d\n", err.Message().c_str(), sink->lines.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines end in "\n" alone, as the tests compare them.
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "tree") return tree(args[1], args[2]);
  if (args.size() == 1 && args[0] == "unstarted") return unstarted();
  std::fprintf(stderr, "usage: procjob_worker_win tree DIR exit|block | unstarted\n");
  return 2;
}
