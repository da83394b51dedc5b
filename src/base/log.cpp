#include "base/log.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include "base/log_os.h"
#include "base/text.h"

namespace zent::log {
namespace {

class StderrSink final : public Sink {
 public:
  void Write(std::string_view line) override { detail::WriteStderr(line); }
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Sink>& Current() {
  static std::shared_ptr<Sink> sink = Stderr();
  return sink;
}

}  // namespace

std::shared_ptr<Sink> Stderr() {
  static const std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

void Out(std::string_view text) { detail::WriteStdout(text); }
void Err(std::string_view text) { detail::WriteStderr(text); }

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(Mu());
  auto old = std::move(Current());
  Current() = sink ? std::move(sink) : Stderr();
  return old;
}

std::string Prefix() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm = detail::LocalTime(now);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Print(std::string_view message) {
  // A message is one line: what it quotes from outside (a coordinator's
  // reply, a child's output) cannot start a line of its own that reads as
  // the worker's.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = Prefix();
  line.append(Printable(message));
  line.push_back('\n');
  std::lock_guard lock(Mu());
  Current()->Write(line);
}

}  // namespace zent::log
