// The driver's management library (NVML) opened from inside the process:
// per-process utilisation, the compute and graphics process lists and the
// temperature of one card, answered in microseconds where a run of
// nvidia-smi initialises the library afresh each time. Loaded at run time
// (libnvidia-ml.so.1; nvml.dll from the system folder only), so a computer
// without NVIDIA's driver runs the worker all the same.
//
// Every call but the initialisation and the card's handle may be missing
// from an older driver or unsupported by a card: a sample then carries what
// the other calls gave.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ownerwatch/nvml_abi.h"
#include "ownerwatch/ownerwatch.h"

namespace zent::ownerwatch {

class NVML {
 public:
  // Loads the library at `path` (empty: the driver's own), initialises it
  // and finds `card`. The error says which step failed.
  static Result<std::unique_ptr<NVML>> Open(const std::string& path, const CardRef& card);
  ~NVML();
  NVML(const NVML&) = delete;
  NVML& operator=(const NVML&) = delete;

  // The library's own version ("12.535.104.05"), or "?" when it does not say.
  const std::string& Version() const { return version_; }
  // The processes on the card: both lists with their memory, merged with
  // the SM share each had since the previous call. None when no list and
  // no utilisation could be read.
  std::optional<std::vector<GPUProcess>> Processes();
  std::optional<int64_t> TemperatureC();
  // The executable's name without its folder; empty when unknown.
  std::string ProcessName(int64_t pid);

 private:
  struct Functions;
  explicit NVML(void* library);
  Result<nvmlabi::Device> findCard(const CardRef& card);
  // One of the process lists into `out` (pid and memory); false when it
  // could not be read.
  bool readList(nvmlabi::DeviceGetRunningProcesses current, nvmlabi::DeviceGetRunningProcessesV1 legacy,
                std::vector<GPUProcess>& out, std::string_view type);
  bool readUtilisation(std::vector<GPUProcess>& out);

  void* library_;
  std::unique_ptr<Functions> fn_;
  nvmlabi::Device device_ = nullptr;
  std::string version_ = "?";
  unsigned long long lastSeen_ = 0;
  // Buffers kept between samples: a sample allocates nothing once they fit.
  std::vector<nvmlabi::ProcessInfo> infos_;
  std::vector<nvmlabi::ProcessInfoV1> infosV1_;
  std::vector<nvmlabi::ProcessUtilizationSample> samples_;
};

namespace detail {
// The platform's dynamic loading. An empty path opens the driver's own
// library: libnvidia-ml.so.1 through the loader's search, or nvml.dll from
// the system folder and nowhere else (never the current or program folder,
// where anyone could leave one).
Result<void*> openLibrary(const std::string& path);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);
}  // namespace detail

}  // namespace zent::ownerwatch
