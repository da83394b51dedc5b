#pragma once

#include <string_view>

namespace zent {

// The release's version, which the package and the setup program are named
// by.
inline constexpr std::string_view kVersion = "1.2.5";

// The version this program reports (status records, registration.json, the
// log): kVersion, except in the test build of a later release, which
// compiles version.cpp again with its own ZENT_RELEASE_VERSION.
std::string_view RunningVersion();

}  // namespace zent
