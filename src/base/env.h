// The process's environment variables, in UTF-8 on every host. On Windows
// they are read from the UTF-16 environment: the C runtime's narrow copy
// turns every character outside the ANSI code page into "?", and a path
// with a Chinese folder or user name would then name a file that does not
// exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zent {

// The value of the variable, or nullopt when it is not set (or its name is
// not valid UTF-8).
std::optional<std::string> LookupEnv(std::string_view name);

}  // namespace zent
