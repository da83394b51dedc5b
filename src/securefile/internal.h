// The steps behind WriteSecret and WritePublic. writeNew is shared; the
// file primitives are newfile_posix.cpp / newfile_win.cpp, and tighten is
// securefile_posix.cpp / securefile_win.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zent::securefile {

// Creates `path` for writing, failing when anything already exists there,
// with permission bits `mode` (subject to the umask), then writes `data`.
// When writing or closing fails the file is removed.
Error writeNew(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Leaves `path` readable and writable by the current user and nobody else,
// and checks that it is so.
Error tighten(const std::filesystem::path& path);

// A file freshly made by createNew: a descriptor on POSIX, a HANDLE on
// Windows.
struct newFile {
  std::intptr_t native;
};

// Exclusive create, write-only. Errors read like "open <path>: <reason>".
Result<newFile> createNew(const std::filesystem::path& path, unsigned mode);
// Writes all of `data`.
Error writeAll(newFile f, const std::filesystem::path& path, std::string_view data);
// Closes the file; the handle is gone afterwards even when this fails.
Error closeFile(newFile f, const std::filesystem::path& path);

}  // namespace zent::securefile
