// The steps behind WriteSecret that differ between hosts:
// securefile_posix.cpp / securefile_win.cpp.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"

namespace zent::securefile {

// Runs `write` with what WriteOptions::security needs for a new file that
// only the current user can open from its first moment: on Windows the
// SECURITY_ATTRIBUTES of a protected access list with one entry granting
// the current user full access; elsewhere nullptr (the creation mode does
// it there).
Error withOwnerOnlySecurity(const std::function<Error(const void* security)>& write);

// Leaves `path` readable and writable by the current user and nobody else,
// and checks that it is so. On Windows it only checks that the access list
// lets nobody else in: the file was created with its final list, and any
// other means the file system did not keep it.
Error tighten(const std::filesystem::path& path);

}  // namespace zent::securefile
