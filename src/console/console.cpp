#include "console/console.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/files.h"
#include "console/os.h"

namespace zent::console {

namespace {

// The log file attached to the logger by Setup, until Flush takes it.
struct ActiveLog {
  std::mutex mu;
  std::shared_ptr<LogFile> w;
};

ActiveLog& activeLog() {
  static ActiveLog* active = new ActiveLog;  // used until the process ends
  return *active;
}

// The directory part of a UTF-8 path, on either host's separators.
std::string parentDir(const std::string& path) {
  auto parent = std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path();
  auto u8 = parent.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

LogFile::LogFile(std::string path, std::unique_ptr<detail::File> f, std::shared_ptr<log::Sink> errOut,
                 int64_t max, int keep)
    : path_(std::move(path)), f_(std::move(f)), errOut_(std::move(errOut)), max_(max), keep_(keep) {}

LogFile::~LogFile() = default;

void LogFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (f_) {
    auto size = f_->Size();
    // A line that would pass the limit starts a new file, unless the file is
    // empty: a line larger than the limit still goes whole into one file.
    if (size && *size > 0 && *size + static_cast<int64_t>(line.size()) > max_) {
      if (rotationPause_ > 0) {
        --rotationPause_;
      } else {
        (void)rotate();
      }
    }
  }
  if (f_) {
    f_->Write(line);
    f_->Sync();
  }
  if (errOut_) errOut_->Write(line);
}

void LogFile::Close() {
  std::lock_guard lock(mu_);
  f_.reset();
}

Error LogFile::rotate() {
  f_.reset();
  // The current file moves aside before anything older is touched: while
  // another program holds it (an antivirus scan, a backup, the search
  // indexer), the rotated files stay as they are and this file grows on;
  // the next tries come after a pause that doubles with each failure.
  const std::string aside = path_ + ".rotating";
  // A file already aside was left by a rotation that ended between its two
  // steps (the process killed, or the newest rotated file held open): the
  // move below would overwrite it, so it goes in first.
  std::error_code ec;
  if (std::filesystem::is_regular_file(PathFromUTF8(aside), ec)) shiftIn(aside);
  if (detail::RenameFile(path_, aside)) {
    rotationPause_ = 0;
    failedRotations_ = 0;
    shiftIn(aside);
  } else {
    failedRotations_ = std::min(failedRotations_ + 1, kMaxRotationBackoff);
    rotationPause_ = 1 << failedRotations_;
  }
  // A failed reopen leaves the file closed for the rest of the run; lines
  // still reach standard error.
  auto f = detail::File::OpenAppend(path_);
  if (!f) return f.error();
  if (auto size = (*f)->Size(); size && *size == 0) (*f)->Write(utf8BOM);
  f_ = std::move(*f);
  return {};
}

void LogFile::shiftIn(const std::string& aside) {
  for (int n = keep_; n >= 1; --n) {
    std::string to = rotatedName(path_, n);
    detail::RemoveFile(to);
    (void)detail::RenameFile(n == 1 ? aside : rotatedName(path_, n - 1), to);
  }
}

Result<std::shared_ptr<LogFile>> openLog(const std::string& path, std::shared_ptr<log::Sink> errOut,
                                         int64_t max, int keep) {
  if (std::string dir = parentDir(path); !dir.empty()) {
    if (Error err = MkdirAll(std::filesystem::path(std::u8string(dir.begin(), dir.end())), std::filesystem::perms(0755))) return Fail(err);
  }
  auto f = detail::File::OpenAppend(path);
  if (!f) return Fail(f.error());
  if (auto size = (*f)->Size(); size && *size == 0) (*f)->Write(utf8BOM);
  return std::shared_ptr<LogFile>(new LogFile(path, std::move(*f), std::move(errOut),
                                              max > 0 ? max : logMaxBytes, keep > 0 ? keep : 1));
}

std::string rotatedName(const std::string& path, int n) { return path + "." + std::to_string(n); }

std::function<void()> Setup(const std::string& logPath) {
  EnableUTF8();
  markRedirectedStderr();
  if (logPath.empty()) return [] {};
  auto file = openLog(logPath, log::Stderr(), logMaxBytes, logKeep);
  if (!file) {
    log::Printf("worker log {}: {}", logPath, file.error());
    return [] {};
  }
  {
    std::lock_guard lock(activeLog().mu);
    activeLog().w = *file;
  }
  log::SetSink(*file);
  return Flush;
}

void Flush() {
  std::shared_ptr<LogFile> w;
  {
    std::lock_guard lock(activeLog().mu);
    w = std::exchange(activeLog().w, nullptr);
  }
  if (w) w->Close();
  RestoreCodePages();
}

void markRedirectedStderr() {
  if (detail::StderrIsNewFile()) log::Stderr()->Write(utf8BOM);
}

}  // namespace zent::console
