#include "ownerwatch/nvml.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <span>

#include <fmt/format.h>

namespace zent::ownerwatch {

// Versions: nvmlInit_v2 and nvmlDeviceGetHandleByIndex_v2 are the forms
// every driver of the last decade exports (the unsuffixed ones also touch
// cards the user may not access). The process lists are taken as _v3
// (R510 on), then _v2 (R470 on), then the unsuffixed form of older drivers;
// whatever record a list writes (nvml_abi.h), its stride is read off the
// buffer after each call. The utilisation samples,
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
  nvmlabi::DeviceGetRunningProcesses graphics = nullptr;
  nvmlabi::DeviceGetProcessUtilization utilisation = nullptr;
  nvmlabi::DeviceGetProcessesUtilizationInfo utilisationInfo = nullptr;
  nvmlabi::SystemGetProcessName processName = nullptr;
};

namespace {

constexpr size_t kFirstBuffer = 32;

// The process lists' buffer: room for every record in the widest known
// form, and as much again for a form wider still, which the stride test
// then refuses rather than misreads.
constexpr size_t kWidestRecord = sizeof(nvmlabi::ProcessInfoProtected);
constexpr unsigned char kMarker = 0xA5;
size_t listBytes(size_t records) { return records * kWidestRecord * 2; }

}  // namespace

namespace detail {

std::optional<size_t> recordStride(std::span<const unsigned char> buf, size_t records) {
  if (records == 0) return std::nullopt;
  // Each form ends in a field's most significant byte (the memory, an
  // instance ID or the protected memory): never the marker unless a count
  // reached 0xA5 in its top byte. So the bytes written end exactly where
  // `records` records of the stride end.
  size_t written = buf.size();
  while (written > 0 && buf[written - 1] == kMarker) --written;
  for (size_t stride : nvmlabi::kProcessStrides) {
    if (records * stride == written) return stride;
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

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
      *library, {"nvmlDeviceGetComputeRunningProcesses_v3", "nvmlDeviceGetComputeRunningProcesses_v2",
                 "nvmlDeviceGetComputeRunningProcesses"});
  f.graphics = firstSymbol<nvmlabi::DeviceGetRunningProcesses>(
      *library, {"nvmlDeviceGetGraphicsRunningProcesses_v3", "nvmlDeviceGetGraphicsRunningProcesses_v2",
                 "nvmlDeviceGetGraphicsRunningProcesses"});
  f.utilisation = symbol<nvmlabi::DeviceGetProcessUtilization>(*library, "nvmlDeviceGetProcessUtilization");
  f.utilisationInfo =
      symbol<nvmlabi::DeviceGetProcessesUtilizationInfo>(*library, "nvmlDeviceGetProcessesUtilizationInfo");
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

bool NVML::readList(nvmlabi::DeviceGetRunningProcesses list, ListBuffer& buf, std::vector<GPUProcess>& out,
                    std::string_view type) {
  if (!list) return false;
  if (buf.records == 0) buf.records = kFirstBuffer;
  for (int attempt = 0; attempt < 2; ++attempt) {
    buf.bytes.assign(listBytes(buf.records), kMarker);
    unsigned int n = static_cast<unsigned int>(buf.records);
    nvmlabi::Return r = note(list(device_, &n, buf.bytes.data()));
    if (r == nvmlabi::kErrorInsufficientSize && n > buf.records) {
      // A few more than asked: a process may start in between.
      buf.records = static_cast<size_t>(n) + 8;
      continue;
    }
    if (r != nvmlabi::kSuccess) return false;
    const size_t records = std::min<size_t>(n, buf.records);
    // A list whose stride cannot be told this time is read with the one
    // seen before, or not at all: never with a guess.
    if (auto stride = detail::recordStride(buf.bytes, records)) buf.stride = *stride;
    if (records > 0 && buf.stride == 0) return false;
    for (size_t i = 0; i < records; ++i) {
      const unsigned char* rec = buf.bytes.data() + i * buf.stride;
      unsigned int pid;
      unsigned long long memory;
      std::memcpy(&pid, rec + nvmlabi::kProcessPIDOffset, sizeof pid);
      std::memcpy(&memory, rec + nvmlabi::kProcessMemoryOffset, sizeof memory);
      GPUProcess& p = entry(out, pid);
      addType(p, type);
      p.MemoryMiB = std::max(p.MemoryMiB, mebibytes(memory));
    }
    return true;
  }
  return false;
}

// The highest SM share each process had in the samples newer than the
// previous call's. The newest cards read 0 for every process through the
// older call while they work: where the library has the newer call, it
// serves, and the older one only where the newer refuses.
bool NVML::readUtilisation(std::vector<GPUProcess>& out) {
  if (fn_->utilisationInfo && !infoRefused_) {
    if (readUtilisationInfo(out)) return true;
    if (!infoRefused_) return false;
  }
  return readUtilisationSamples(out);
}

namespace {

// One process's SM share into `out`, keeping the highest; a share beyond
// one card is no reading.
void addShare(std::vector<GPUProcess>& out, unsigned int pid, unsigned int sm, unsigned long long stamp,
              unsigned long long& newest) {
  if (sm > 100) return;
  GPUProcess& p = entry(out, pid);
  p.SMPercent = std::max<int64_t>(p.SMPercent, sm);
  newest = std::max(newest, stamp);
}

}  // namespace

bool NVML::readUtilisationInfo(std::vector<GPUProcess>& out) {
  nvmlabi::Return refusal = nvmlabi::kSuccess;
  // The driver answers "not found" when there are no samples.
  auto n = fill(
      infos_,
      [&](nvmlabi::ProcessUtilizationInfo* b, unsigned int* c) {
        nvmlabi::ProcessesUtilizationInfo info{};
        info.version = nvmlabi::kProcessesUtilizationInfoV1;
        info.processSamplesCount = *c;
        info.lastSeenTimeStamp = lastSeen_;
        info.procUtilArray = b;
        nvmlabi::Return r = note(fn_->utilisationInfo(device_, &info));
        *c = info.processSamplesCount;
        if (Classify(r) == Answer::Refused) refusal = r;
        return r;
      },
      {nvmlabi::kErrorNotFound});
  if (!n) {
    // A version this library does not know, or a card it does not serve
    // this way: the older call takes over for good.
    if (refusal != nvmlabi::kSuccess) infoRefused_ = true;
    return false;
  }
  unsigned long long newest = lastSeen_;
  for (size_t i = 0; i < *n; ++i) addShare(out, infos_[i].pid, infos_[i].smUtil, infos_[i].timeStamp, newest);
  lastSeen_ = newest;
  return true;
}

bool NVML::readUtilisationSamples(std::vector<GPUProcess>& out) {
  if (!fn_->utilisation) return false;
  auto n = fill(
      samples_,
      [&](nvmlabi::ProcessUtilizationSample* b, unsigned int* c) {
        return note(fn_->utilisation(device_, b, c, lastSeen_));
      },
      {nvmlabi::kErrorNotFound});
  if (!n) return false;
  unsigned long long newest = lastSeen_;
  for (size_t i = 0; i < *n; ++i) addShare(out, samples_[i].pid, samples_[i].smUtil, samples_[i].timeStamp, newest);
  lastSeen_ = newest;
  return true;
}

nvmlabi::Return NVML::note(nvmlabi::Return r) {
  if (lost_.empty() && Classify(r) == Answer::CardLost) lost_ = DescribeReturn(r);
  return r;
}

Answer Classify(nvmlabi::Return r) {
  switch (r) {
    case nvmlabi::kSuccess:
    case nvmlabi::kErrorInsufficientSize:
      return Answer::Ok;
    case nvmlabi::kErrorNotSupported:
    case nvmlabi::kErrorNoPermission:
    case nvmlabi::kErrorFunctionNotFound:
    case nvmlabi::kErrorArgumentVersionMismatch:
    case nvmlabi::kErrorInvalidArgument:
      return Answer::Refused;
    case nvmlabi::kErrorNotFound:
    case nvmlabi::kErrorNoData:
    case nvmlabi::kErrorTimeout:
    case nvmlabi::kErrorNotReady:
      return Answer::Nothing;
    default:
      return Answer::CardLost;
  }
}

std::string DescribeReturn(nvmlabi::Return r) {
  std::string_view what;
  switch (r) {
    case nvmlabi::kErrorUninitialized: what = "library not initialised"; break;
    case nvmlabi::kErrorDriverNotLoaded: what = "driver not loaded"; break;
    case nvmlabi::kErrorIRQIssue: what = "interrupt issue"; break;
    case nvmlabi::kErrorGPUIsLost: what = "GPU is lost"; break;
    case nvmlabi::kErrorResetRequired: what = "GPU needs a reset"; break;
    case nvmlabi::kErrorOperatingSystem: what = "blocked by the operating system"; break;
    case nvmlabi::kErrorLibRMVersionMismatch: what = "driver and library differ"; break;
    case nvmlabi::kErrorGPUNotFound: what = "GPU not found"; break;
    default: what = "error";
  }
  return fmt::format("{} (NVML {})", what, r);
}

std::optional<std::vector<GPUProcess>> NVML::Processes() {
  std::vector<GPUProcess> procs;
  const bool compute = readList(fn_->compute, computeList_, procs, "C");
  const bool graphics = readList(fn_->graphics, graphicsList_, procs, "G");
  const bool utilisation = readUtilisation(procs);
  if (!compute && !graphics && !utilisation) return std::nullopt;
  std::erase_if(procs, [](const GPUProcess& p) { return p.PID <= 0; });
  return procs;
}

std::optional<int64_t> NVML::TemperatureC() {
  unsigned int t = 0;
  if (!fn_->temperature || note(fn_->temperature(device_, nvmlabi::kTemperatureGPU, &t)) != nvmlabi::kSuccess) {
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
