// The operating-system half of the console module: the log file's handle
// and the few file-system calls rotation needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zent::console::detail {

// A file opened for appending.
class File {
 public:
  // Opens `path` write-only for appending, creating it (0644) when missing.
  static Result<std::unique_ptr<File>> OpenAppend(const std::string& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The current size; none when it cannot be read.
  std::optional<int64_t> Size() const;
  // Writes all of `bytes`; errors are dropped.
  void Write(std::string_view bytes);
  // Flushes what was written to the disk; errors are dropped.
  void Sync();

 private:
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// A failed removal is left for the next rotation.
void RemoveFile(const std::string& path);
// Moves `from` to `to`, replacing what is there; false when it failed.
bool RenameFile(const std::string& from, const std::string& to);

// True when standard error is a regular file, empty, at position 0.
bool StderrIsNewFile();

}  // namespace zent::console::detail
