#include "base/version.h"

namespace zent {

// Alone in its file: a program that links its own build of this file (the
// test build of a later release) keeps the library's out.
#ifndef ZENT_RELEASE_VERSION
#define ZENT_RELEASE_VERSION kVersion
#endif

std::string_view RunningVersion() { return ZENT_RELEASE_VERSION; }

}  // namespace zent
