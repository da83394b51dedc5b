// The temporary file a download is written into, created beside its
// destination with a random name so a crash can never leave a file that
// looks complete under the destination's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zent::mirror::detail {

class TempFile {
 public:
  // A new file in `dir` named `prefix` followed by random characters,
  // open for writing, readable by its owner only until Publish.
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
  // Closes it, gives it permissions 0644 and renames it over `dest`.
  Error Publish(const std::string& dest);

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  bool published_ = false;
};

}  // namespace zent::mirror::detail
