// A program started by a test (a helper from tests/helpers, a second
// instance), with its standard input and output connected to the test so
// it can wait for a line such as "ready" instead of sleeping.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zent::testing {

// tests/helpers/<name>.cpp as built ("<build>/tests/<name>", ".exe" on Windows).
std::string HelperPath(const std::string& name);

// Where a TestProgram's standard error goes.
struct ErrorTo {
  enum Kind { Inherit, Stdout, File } kind = Inherit;
  std::string path;  // File: appended to, created when missing
};

class TestProgram {
 public:
  // Starts args[0] with the rest as its arguments.
  explicit TestProgram(const std::vector<std::string>& args, const ErrorTo& err = {});
  // Kills the program when it is still running and waits for it.
  ~TestProgram();
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  bool Started() const { return started_; }
  int Pid() const;

  // The next line of its standard output without the line end, or none when
  // the output ended or `timeout_ms` passed first.
  std::optional<std::string> ReadLine(int timeout_ms = 20000);
  // Waits for a line equal to `line`, skipping others; false on time-out or
  // end of output.
  bool WaitForLine(const std::string& line, int timeout_ms = 20000);
  // Everything it wrote that was not read yet, after it ended.
  std::vector<std::string> RestOfOutput();

  // Writes one line to its standard input.
  void WriteLine(const std::string& line);
  // Closes its standard input.
  void CloseInput();

  // Waits for the end; the exit code, or minus the signal number (POSIX).
  int Wait();
  void Kill();

  struct Os;
  struct OsDelete {
    void operator()(Os* os) const;  // in the host's file
  };
  using OsPtr = std::unique_ptr<Os, OsDelete>;

 private:
  void readLoop();

  OsPtr os_;
  bool started_ = false;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};

}  // namespace zent::testing
