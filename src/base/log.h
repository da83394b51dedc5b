// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS message" in
// local time and reaches the current sink in one Write call, so lines from
// different threads never interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zent::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // One complete line, ending in '\n'.
  virtual void Write(std::string_view line) = 0;
};

// The default sink: standard error, written unbuffered.
std::shared_ptr<Sink> Stderr();

// Replaces the sink; nullptr restores standard error. Returns the old sink.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

// Logs one line (a trailing newline is added when missing). Control
// characters inside the message, newlines among them, are shown as '?'
// (see Printable), so a quoted text cannot forge a line of its own.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Text that is the program's answer rather than a log line (the usage text,
// the version), written as it is to standard output or standard error,
// whatever the sink.
void Out(std::string_view text);
void Err(std::string_view text);

// The timestamp prefix for the current local time, "2026/12/16 06:15:52 ".
std::string Prefix();

}  // namespace zent::log
