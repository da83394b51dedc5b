// Pieces shared by the portable half of the module and its host halves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "process/process.h"

namespace zent::process {

// Collects one captured stream, keeping at most `limit` bytes.
struct captureBuffer {
  explicit captureBuffer(size_t cap) : limit(cap) {}
  size_t limit;
  std::string data;
  bool truncated = false;

  // False once the stream passed the limit.
  bool Append(std::string_view chunk) {
    size_t room = limit > data.size() ? limit - data.size() : 0;
    if (chunk.size() > room) truncated = true;
    data.append(chunk.substr(0, room));
    return !truncated;
  }
};

// Checks the options that do not depend on the host; `forRun` allows capture.
Error checkOptions(const Options& opts, bool forRun);

// The error of a finished run: none, ErrExit with the status text, or the
// context's error when cancellation killed the child.
Error completionError(const ExitStatus& status, const Error& cancelled);

// What the host half of Run reports besides the captured streams.
struct runOutcome {
  bool started = false;    // the program was started
  bool cancelled = false;  // the context ended and the child was killed
  Result<ExitStatus> status = ExitStatus{};
};

// The host half of Run: starts the program, kills it (and its group) at once
// when `ctx` ends, reads its captured streams into `out` and `err` until
// they close, and waits for it. A failed start gives started false and the
// error in `status`.
runOutcome runCaptured(const Context& ctx, const Options& opts, captureBuffer& out, captureBuffer& err);

}  // namespace zent::process
