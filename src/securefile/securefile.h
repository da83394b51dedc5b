// Creating files that must not exist yet: a secret readable by the current
// user alone (the worker key), or an ordinary file. Neither ever replaces an
// existing file. Both are durable: the file appears under its name only
// whole and flushed to disk, so a crash or a power cut right after a first
// start never leaves an empty key that would then block every later start.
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
