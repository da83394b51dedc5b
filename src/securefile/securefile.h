// Creating files that must not exist yet: a secret readable by the current
// user alone (the worker key), or an ordinary file. Neither ever replaces an
// existing file, and a file whose writing or restriction failed is removed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zent::securefile {

// A new file that only the current user can open.
Error WriteSecret(const std::filesystem::path& path, std::string_view data);
// A new file with ordinary permissions (0644).
Error WritePublic(const std::filesystem::path& path, std::string_view data);

}  // namespace zent::securefile
