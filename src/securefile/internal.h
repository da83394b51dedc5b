// The step behind WriteSecret that differs between hosts:
// securefile_posix.cpp / securefile_win.cpp.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zent::securefile {

// Leaves `path` readable and writable by the current user and nobody else,
// and checks that it is so.
Error tighten(const std::filesystem::path& path);

}  // namespace zent::securefile
