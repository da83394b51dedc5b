// The logger's two operating-system calls, one file per host.
#pragma once

#include <ctime>
#include <string_view>

namespace zent::log::detail {

// Write all of `bytes` to the process's standard error or output,
// unbuffered and untranslated; failures are dropped (there is nowhere left
// to report them).
void WriteStderr(std::string_view bytes);
void WriteStdout(std::string_view bytes);

std::tm LocalTime(std::time_t t);

}  // namespace zent::log::detail
