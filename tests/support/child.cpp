#include "support/child.h"

#include <chrono>

#include "support/child_os.h"
#include "support/support.h"

namespace zent::testing {

std::string HelperPath(const std::string& name) {
  return (BuildDir() / "tests" / (name + detail::ExeSuffix())).string();
}

TestProgram::TestProgram(const std::vector<std::string>& args, const ErrorTo& err) {
  os_ = detail::StartProgram(args, err);
  started_ = os_ != nullptr;
  if (started_) reader_ = std::thread([this] { readLoop(); });
}

TestProgram::~TestProgram() {
  if (!started_) return;
  if (!exit_code_) {
    detail::KillProgram(*os_);
    Wait();
  }
  CloseInput();
  if (reader_.joinable()) reader_.join();
}

int TestProgram::Pid() const { return started_ ? detail::ProgramPid(*os_) : 0; }

void TestProgram::readLoop() {
  std::string partial;
  char buf[4096];
  for (;;) {
    long n = detail::ReadOutput(*os_, buf, sizeof buf);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      if (!partial.empty()) lines_.push_back(partial);
      eof_ = true;
      cv_.notify_all();
      return;
    }
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
}

std::optional<std::string> TestProgram::ReadLine(int timeout_ms) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !lines_.empty() || eof_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool TestProgram::WaitForLine(const std::string& line, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto got = ReadLine(static_cast<int>(left.count()));
    if (!got) return false;
    if (*got == line) return true;
  }
}

std::vector<std::string> TestProgram::RestOfOutput() {
  Wait();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  std::vector<std::string> out(lines_.begin(), lines_.end());
  lines_.clear();
  return out;
}

void TestProgram::WriteLine(const std::string& line) {
  if (started_) detail::WriteInput(*os_, line + "\n");
}

void TestProgram::CloseInput() {
  if (started_) detail::CloseInput(*os_);
}

int TestProgram::Wait() {
  if (!started_) return -1;
  if (!exit_code_) exit_code_ = detail::WaitProgram(*os_);
  return *exit_code_;
}

void TestProgram::Kill() {
  if (started_ && !exit_code_) detail::KillProgram(*os_);
}

}  // namespace zent::testing
