// Pieces shared by the portable half of the module and its host halves.
#pragma once

namespace zent::sandbox {

// Whether this build runs on Windows: the portable rules that differ by
// host (environment names, path forms) ask it.
extern const bool kWindowsHost;

}  // namespace zent::sandbox
