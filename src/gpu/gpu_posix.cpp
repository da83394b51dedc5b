// Linux asks nvidia-smi on PATH alone: there is no registry and no WMI.
#include <cstdlib>

#include "gpu/gpu.h"

namespace zent::gpu {

Sources DefaultSources() { return Sources{ExecRun, nullptr, nullptr}; }

namespace detail {

System hostSystem() { return System::Linux; }

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

}  // namespace detail

}  // namespace zent::gpu
