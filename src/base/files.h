// Small file-system steps shared by modules that keep files under the
// worker's directories.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zent {

// Creates `dir` with every missing parent, each new directory with the
// permission bits `mode` narrowed as the system narrows a plain mkdir (by the
// umask on POSIX). An existing directory is no error; an existing file is
// ("mkdir <dir>: not a directory").
Error MkdirAll(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace zent
