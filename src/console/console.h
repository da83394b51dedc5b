// The worker's text output: UTF-8 on the console, and the process-wide
// logger pointed at a size-rotated log file whose every line is also copied
// to standard error.
//
// The run calls Setup once, early, with the path it chose; the shutdown
// sequence calls Flush last. Any thread may log at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace zent::console {

// The size at which Setup's file rotates, and how many rotated files remain
// (worker.log.1 to worker.log.3).
inline constexpr int64_t logMaxBytes = 5'242'880;
inline constexpr int logKeep = 3;
// Written at the start of every new log file.
inline constexpr std::string_view utf8BOM = "\xEF\xBB\xBF";

namespace detail {
class File;
}

// A log file that rotates by size. Rotation moves the file aside first and
// touches the rotated files only once that worked, so a file held open by
// another program never costs the older logs. Each Write is one whole line: the size
// test, any rotation and the writes happen under one lock, so lines never
// interleave and a line never straddles two files. Every line costs one size
// query and one flush to disk before Write returns; nothing is buffered, so
// a crash loses no line that was logged. Write errors are dropped: a log
// line never fails.
class LogFile final : public log::Sink {
 public:
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void Write(std::string_view line) override;
  // Closes the file; later lines reach standard error only. Idempotent.
  void Close();

 private:
  friend Result<std::shared_ptr<LogFile>> openLog(const std::string& path,
                                                  std::shared_ptr<log::Sink> errOut, int64_t max,
                                                  int keep);
  LogFile(std::string path, std::unique_ptr<detail::File> f, std::shared_ptr<log::Sink> errOut,
          int64_t max, int keep);
  // With mu_ held.
  Error rotate();
  // Moves `aside` in as the newest rotated file; the oldest is dropped.
  void shiftIn(const std::string& aside);

  // After a rotation that could not move the file aside, the lines that
  // pass the limit before the next try: 2, 4, ... up to 2^kMaxRotationBackoff.
  static constexpr int kMaxRotationBackoff = 6;
  int rotationPause_ = 0;
  int failedRotations_ = 0;

  std::mutex mu_;
  const std::string path_;
  std::unique_ptr<detail::File> f_;  // none after Close or a failed reopen
  const std::shared_ptr<log::Sink> errOut_;  // standard error, or none
  const int64_t max_;
  const int keep_;
};

// Opens (creating it and its directory when missing) the log file at `path`
// for appending; a new, empty file gets the byte order mark. Every line is
// also written to `errOut` (standard error) unless it is null. `max` of 0 or
// less means logMaxBytes, `keep` of 0 or less means 1.
Result<std::shared_ptr<LogFile>> openLog(const std::string& path, std::shared_ptr<log::Sink> errOut,
                                         int64_t max, int keep);

// path + "." + n.
std::string rotatedName(const std::string& path, int n);

// Switches the console to UTF-8, marks a redirected empty standard error
// file with the byte order mark, and (when `logPath` is not empty) makes the
// rotating file at `logPath` the logger's output, copying every line to
// standard error. Returns the function that closes the log (Flush); it does
// nothing when there is no file. A file that cannot be opened is reported
// as "worker log <path>: <reason>" on standard error and the worker runs on
// without one.
std::function<void()> Setup(const std::string& logPath);

// Detaches and closes the active log file, then gives the console its code
// pages back (RestoreCodePages): the exit sequence calls it last. The logger
// keeps the file as its output, so later lines still reach standard error.
// A second call, or one before Setup, does nothing to the file.
void Flush();

// Sets the console's output and input code pages to UTF-8 (Windows), first
// remembering the ones it had. Linux terminals take the UTF-8 bytes as they
// are, so there it has nothing to do.
void EnableUTF8();

// Gives the console the code pages it had before the first EnableUTF8: a
// console the worker shares with the shell it was started from must not be
// left in UTF-8, which garbles the output of the programs run there later.
// Nothing when EnableUTF8 changed none. A return from main runs it by
// itself; the exit sequence ends the process without that and calls it
// through Flush.
void RestoreCodePages();

// True when the process has no console window (Windows) or no controlling
// terminal (Linux).
bool Background();

// Writes the byte order mark to standard error when it is a regular file,
// empty and at position 0, so a redirected stderr file starts as worker.log
// does.
void markRedirectedStderr();

}  // namespace zent::console
