// The worker executable run as a child process, its standard output and
// error read as they come, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace zent::testing {

class WorkerProcess {
 public:
  // Starts `exe` with `args`, exactly the environment `env` and `cwd` as
  // its working directory; standard input is /dev/null.
  WorkerProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::filesystem::path& cwd);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Reads output until `needle` shows up; false at end of output or time-out.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit and returns the exit code (128+signal for a signal,
  // -1 on time-out).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void Signal(int sig);
  const std::string& Output() const { return out_; }
  std::chrono::steady_clock::time_point Started() const { return start_; }

 private:
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_;
  std::chrono::steady_clock::time_point start_;
};

// A private place for one worker: a copy of the executable in bin/, a
// working directory cwd/, and HOME and XDG_CONFIG_HOME of its own, so its
// key, config.yaml, lock and autostart entry stay inside.
class WorkerSandbox {
 public:
  WorkerSandbox();
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path bin() const { return tmp_.path() / "bin"; }
  std::filesystem::path cwd() const { return tmp_.path() / "cwd"; }
  // The identity directory's worker.key.
  std::filesystem::path Key() const;
  // The environment: PATH, HOME, XDG_CONFIG_HOME, ZENT_LOG_FILE=off, then
  // `extra` ("NAME=value", replacing an entry of the same name).
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
  std::unique_ptr<WorkerProcess> Start(const std::vector<std::string>& args = {},
                                       const std::vector<std::string>& extra = {}) const;

 private:
  TempDir tmp_;
};

}  // namespace zent::testing
