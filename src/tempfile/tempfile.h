// The temporary file a download is written into, created beside its
// destination with a random name so a crash can never leave a file that
// looks complete under the destination's name. Publish puts it in place in
// one rename, so a reader sees the old file or the whole new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zent::tempfile {

class TempFile {
 public:
  // A new file in `dir` named `prefix` followed by random characters,
  // open for writing. On Linux it is readable by its owner only until
  // Publish; on Windows it takes the directory's inherited access rules.
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  // Closes the file and removes it unless it was published.
  ~TempFile();

  const std::string& Path() const { return path_; }
  // Writes at the current position.
  Error Write(std::string_view data);
  Error Seek(int64_t offset);
  // Empties the file and rewinds it.
  Error Truncate();
  Error Close();
  // Closes it, makes it readable by everyone (0644 on Linux) and renames it
  // over `dest`, replacing what was there.
  Error Publish(const std::string& dest);

 private:
  TempFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // A file descriptor on Linux, a HANDLE on Windows; -1 when closed.
  std::intptr_t handle_ = -1;
  std::string path_;
  bool published_ = false;
};

}  // namespace zent::tempfile
