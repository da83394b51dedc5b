#include "ownerwatch/nvml.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace zent::ownerwatch {

// Versions: nvmlInit_v2 and nvmlDeviceGetHandleByIndex_v2 are the forms
// every driver of the last decade exports (the unsuffixed ones also touch
// cards the user may not access). The process lists are taken as _v3
// (R510 on), then _v2 (R470 on; the same record), then the unsuffixed form
// with the shorter record of older drivers. The utilisation samples,
// temperature, memory and process name calls never changed their form.
struct NVML::Functions {
  nvmlabi::InitV2 init = nullptr;
  nvmlabi::Shutdown shutdown = nullptr;
  nvmlabi::SystemGetNVMLVersion version = nullptr;
  nvmlabi::DeviceGetCountV2 count = nullptr;
  nvmlabi::DeviceGetHandleByIndexV2 byIndex = nullptr;
  nvmlabi::DeviceGetHandleByUUID byUUID = nullptr;
  nvmlabi::DeviceGetMemoryInfo memory = nullptr;
  nvmlabi::DeviceGetTemperature temperature = nullptr;
  nvmlabi::DeviceGetRunningProcesses compute = nullptr;
  nvmlabi::DeviceGetRunningProcessesV1 computeV1 = nullptr;
  nvmlabi::DeviceGetRunningProcesses graphics = nullptr;
  nvmlabi::DeviceGetRunningProcessesV1 graphicsV1 = nullptr;
  nvmlabi::DeviceGetProcessUtilization utilisation = nullptr;
  nvmlabi::SystemGetProcessName processName = nullptr;
};

namespace {

constexpr size_t kFirstBuffer = 32;

template <typename Fn>
Fn symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(detail::librarySymbol(library, name));
}

template <typename Fn>
Fn firstSymbol(void* library, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (Fn f = symbol<Fn>(library, name)) return f;
  }
  return nullptr;
}

// A text the library wrote into `buf`, cut at the buffer's end whether or
// not the library ended it.
std::string text(const char* buf, size_t size) { return std::string(buf, strnlen(buf, size)); }

int64_t mebibytes(unsigned long long bytes) {
  return bytes == nvmlabi::kValueNotAvailable ? -1 : static_cast<int64_t>(bytes >> 20);
}

GPUProcess& entry(std::vector<GPUProcess>& procs, int64_t pid) {
  auto at = std::find_if(procs.begin(), procs.end(), [pid](const GPUProcess& p) { return p.PID == pid; });
  if (at != procs.end()) return *at;
  GPUProcess& p = procs.emplace_back();
  p.PID = pid;
  return p;
}

// A process in both lists is "C+G", as nvidia-smi's process monitor says.
void addType(GPUProcess& p, std::string_view type) {
  if (p.Type.empty()) {
    p.Type = type;
  } else if (p.Type != type) {
    p.Type = "C+G";
  }
}

// Asks `call` with the buffer as it is and once more with the size the
// library asked for. The count the library gives back is never trusted
// beyond the buffer.
template <typename T, typename Call>
std::optional<size_t> fill(std::vector<T>& buf, Call call, std::initializer_list<nvmlabi::Return> empty = {}) {
  if (buf.empty()) buf.resize(kFirstBuffer);
  for (int attempt = 0; attempt < 2; ++attempt) {
    unsigned int n = static_cast<unsigned int>(buf.size());
    nvmlabi::Return r = call(buf.data(), &n);
    if (r == nvmlabi::kSuccess) return std::min<size_t>(n, buf.size());
    if (std::find(empty.begin(), empty.end(), r) != empty.end()) return 0;
    if (r != nvmlabi::kErrorInsufficientSize || n <= buf.size()) return std::nullopt;
    // A few more than asked: a process may start in between.
    buf.resize(static_cast<size_t>(n) + 8);
  }
  return std::nullopt;
}

}  // namespace

NVML::NVML(void* library) : library_(library), fn_(std::make_unique<Functions>()) {}

NVML::~NVML() {
  if (fn_->shutdown) fn_->shutdown();
  detail::closeLibrary(library_);
}

Result<std::unique_ptr<NVML>> NVML::Open(const std::string& path, const CardRef& card) {
  auto library = detail::openLibrary(path);
  if (!library) return Fail(library.error());
  std::unique_ptr<NVML> nvml(new NVML(*library));
  Functions& f = *nvml->fn_;
  f.init = symbol<nvmlabi::InitV2>(*library, "nvmlInit_v2");
  f.byIndex = symbol<nvmlabi::DeviceGetHandleByIndexV2>(*library, "nvmlDeviceGetHandleByIndex_v2");
  if (!f.init || !f.byIndex) return Fail(Error::New("NVML lacks nvmlInit_v2 or nvmlDeviceGetHandleByIndex_v2"));
  if (nvmlabi::Return r = f.init(); r != nvmlabi::kSuccess) return Fail(Errorf("nvmlInit_v2 returned {}", r));
  // Shut down only what was initialised.
  f.shutdown = symbol<nvmlabi::Shutdown>(*library, "nvmlShutdown");
  f.version = symbol<nvmlabi::SystemGetNVMLVersion>(*library, "nvmlSystemGetNVMLVersion");
  f.count = symbol<nvmlabi::DeviceGetCountV2>(*library, "nvmlDeviceGetCount_v2");
  f.byUUID = symbol<nvmlabi::DeviceGetHandleByUUID>(*library, "nvmlDeviceGetHandleByUUID");
  f.memory = symbol<nvmlabi::DeviceGetMemoryInfo>(*library, "nvmlDeviceGetMemoryInfo");
  f.temperature = symbol<nvmlabi::DeviceGetTemperature>(*library, "nvmlDeviceGetTemperature");
  f.compute = firstSymbol<nvmlabi::DeviceGetRunningProcesses>(
      *library, {"nvmlDeviceGetComputeRunningProcesses_v3", "nvmlDeviceGetComputeRunningProcesses_v2"});
  f.graphics = firstSymbol<nvmlabi::DeviceGetRunningProcesses>(
      *library, {"nvmlDeviceGetGraphicsRunningProcesses_v3", "nvmlDeviceGetGraphicsRunningProcesses_v2"});
  if (!f.compute) f.computeV1 = symbol<nvmlabi::DeviceGetRunningProcessesV1>(*library, "nvmlDeviceGetComputeRunningProcesses");
  if (!f.graphics) {
    f.graphicsV1 = symbol<nvmlabi::DeviceGetRunningProcessesV1>(*library, "nvmlDeviceGetGraphicsRunningProcesses");
  }
  f.utilisation = symbol<nvmlabi::DeviceGetProcessUtilization>(*library, "nvmlDeviceGetProcessUtilization");
  f.processName = symbol<nvmlabi::SystemGetProcessName>(*library, "nvmlSystemGetProcessName");

  std::array<char, 96> buf{};
  if (f.version && f.version(buf.data(), buf.size()) == nvmlabi::kSuccess) {
    std::string v = text(buf.data(), buf.size());
    if (!v.empty()) nvml->version_ = std::move(v);
  }
  auto device = nvml->findCard(card);
  if (!device) return Fail(device.error());
  nvml->device_ = *device;
  return nvml;
}

// The card named by UUID or index; otherwise the one with the most memory,
// as the worker picks the card it offers, or the first when the library
// cannot tell.
Result<nvmlabi::Device> NVML::findCard(const CardRef& card) {
  nvmlabi::Device device = nullptr;
  if (!card.UUID.empty()) {
    if (!fn_->byUUID) return Fail(Error::New("NVML lacks nvmlDeviceGetHandleByUUID"));
    if (nvmlabi::Return r = fn_->byUUID(card.UUID.c_str(), &device); r != nvmlabi::kSuccess) {
      return Fail(Errorf("no card {} (NVML returned {})", card.UUID, r));
    }
    return device;
  }
  if (card.Index) {
    if (nvmlabi::Return r = fn_->byIndex(*card.Index, &device); r != nvmlabi::kSuccess) {
      return Fail(Errorf("no card {} (NVML returned {})", *card.Index, r));
    }
    return device;
  }
  unsigned int count = 1;
  if (!fn_->count || fn_->count(&count) != nvmlabi::kSuccess) count = 1;
  unsigned long long most = 0;
  for (unsigned int i = 0; i < count; ++i) {
    nvmlabi::Device d = nullptr;
    if (fn_->byIndex(i, &d) != nvmlabi::kSuccess) continue;
    nvmlabi::Memory mem{};
    const unsigned long long total =
        fn_->memory && fn_->memory(d, &mem) == nvmlabi::kSuccess ? mem.total : 0;
    if (!device || total > most) {
      device = d;
      most = total;
    }
  }
  if (!device) return Fail(Error::New("NVML lists no card"));
  return device;
}

bool NVML::readList(nvmlabi::DeviceGetRunningProcesses current, nvmlabi::DeviceGetRunningProcessesV1 legacy,
                    std::vector<GPUProcess>& out, std::string_view type) {
  const auto add = [&](const auto& infos, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      GPUProcess& p = entry(out, infos[i].pid);
      addType(p, type);
      p.MemoryMiB = std::max(p.MemoryMiB, mebibytes(infos[i].usedGpuMemory));
    }
  };
  if (current) {
    auto n = fill(infos_, [&](nvmlabi::ProcessInfo* b, unsigned int* c) { return current(device_, c, b); });
    if (n) add(infos_, *n);
    return n.has_value();
  }
  if (legacy) {
    auto n = fill(infosV1_, [&](nvmlabi::ProcessInfoV1* b, unsigned int* c) { return legacy(device_, c, b); });
    if (n) add(infosV1_, *n);
    return n.has_value();
  }
  return false;
}

// The highest SM share each process had in the samples newer than the
// previous call's; the driver answers "not found" when there are none.
bool NVML::readUtilisation(std::vector<GPUProcess>& out) {
  if (!fn_->utilisation) return false;
  auto n = fill(
      samples_,
      [&](nvmlabi::ProcessUtilizationSample* b, unsigned int* c) { return fn_->utilisation(device_, b, c, lastSeen_); },
      {nvmlabi::kErrorNotFound});
  if (!n) return false;
  unsigned long long newest = lastSeen_;
  for (size_t i = 0; i < *n; ++i) {
    const auto& s = samples_[i];
    if (s.smUtil > 100) continue;  // no share of one card
    GPUProcess& p = entry(out, s.pid);
    p.SMPercent = std::max<int64_t>(p.SMPercent, s.smUtil);
    newest = std::max(newest, s.timeStamp);
  }
  lastSeen_ = newest;
  return true;
}

std::optional<std::vector<GPUProcess>> NVML::Processes() {
  std::vector<GPUProcess> procs;
  const bool compute = readList(fn_->compute, fn_->computeV1, procs, "C");
  const bool graphics = readList(fn_->graphics, fn_->graphicsV1, procs, "G");
  const bool utilisation = readUtilisation(procs);
  if (!compute && !graphics && !utilisation) return std::nullopt;
  std::erase_if(procs, [](const GPUProcess& p) { return p.PID <= 0; });
  return procs;
}

std::optional<int64_t> NVML::TemperatureC() {
  unsigned int t = 0;
  if (!fn_->temperature || fn_->temperature(device_, nvmlabi::kTemperatureGPU, &t) != nvmlabi::kSuccess) {
    return std::nullopt;
  }
  // A sensor's word beyond any card's range is no reading.
  if (t > 200) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string NVML::ProcessName(int64_t pid) {
  std::array<char, 256> buf{};
  if (!fn_->processName || pid <= 0 || pid > UINT32_MAX ||
      fn_->processName(static_cast<unsigned int>(pid), buf.data(), buf.size()) != nvmlabi::kSuccess) {
    return {};
  }
  std::string name = text(buf.data(), buf.size());
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace zent::ownerwatch
