// Errors from the Windows API, worded as the system words them:
// "open C:\x\worker.log: Access is denied.". Implemented on Windows only;
// only *_win.cpp files call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zent {

Error WinError(std::string_view op, std::string_view path, uint32_t code);
Error WinError(std::string_view op, uint32_t code);
// The system's text alone: "Access is denied.".
std::string WinErrorText(uint32_t code);

}  // namespace zent
