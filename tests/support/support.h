// Small fixtures shared by the tests: a scratch directory, a log capture,
// environment overrides that restore themselves, and paths to the build.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace zent::testing {

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);
// The process ID a program wrote into `p` as text; 0 while the file is
// missing, empty or half written.
int ReadPidFile(const std::filesystem::path& p);

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // The messages without their timestamps.
  std::vector<std::string> Lines() const;
  std::string Text() const;
  bool Contains(const std::string& needle) const;
  // Waits up to `timeout_ms` for a line containing `needle`.
  bool WaitFor(const std::string& needle, int timeout_ms = 5000) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Sink> old_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The build directory (for the worker and tools) and the source tree.
std::filesystem::path BuildDir();
std::filesystem::path SourceDir();
// ../shared beside the source tree, where the shared test vectors live.
std::filesystem::path SharedDir();

// Whether the tests run under Wine, which shows only part of what Windows
// does (file access lists, job limits, trust in signatures); false on Linux.
bool UnderWine();

}  // namespace zent::testing
