#pragma once

#include <string_view>

namespace zent {

// The worker's version: status records, registration.json and the log.
inline constexpr std::string_view kVersion = "1.2.5";

}  // namespace zent
