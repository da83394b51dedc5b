// The tests' own Rigel: copied into a substitute miner package as "rigel"
// (or "rigel.exe"), it records its process ID beside its log, writes rate
// lines the way Rigel does to the log named by its first argument (default
// logs/rigel.log) and runs until it is killed.
//
//   rigel [LOG]
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  std::filesystem::path log = argc > 1 ? argv[1] : "logs/rigel.log";
  std::filesystem::create_directories(log.parent_path().empty() ? "." : log.parent_path());
  std::ofstream(std::filesystem::path(log).replace_filename("rigel.pid")) << getpid() << "\n";
  for (;;) {
    {
      std::ofstream out(log, std::ios::app);
      out << "[rigel] GPU0 20.1 MH/s\n[rigel] GPU1 25.1 MH/s\n[rigel] Total: 45.2 MH/s\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}
