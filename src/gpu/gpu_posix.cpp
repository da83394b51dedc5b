// Linux asks nvidia-smi on PATH alone: there is no registry and no WMI.
#include "gpu/gpu.h"

namespace zent::gpu {

Sources DefaultSources() { return Sources{ExecRun, nullptr, nullptr}; }

namespace detail {

System hostSystem() { return System::Linux; }

}  // namespace detail

}  // namespace zent::gpu
