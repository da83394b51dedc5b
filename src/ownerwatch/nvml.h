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
#include <span>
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
  // Why the card stopped answering ("GPU is lost (NVML 15)"), once a call
  // has said it did; the library must then be opened anew. Empty while the
  // card answers.
  const std::string& Lost() const { return lost_; }

 private:
  struct Functions;
  explicit NVML(void* library);
  Result<nvmlabi::Device> findCard(const CardRef& card);
  // One process list's records: a buffer with room for `records` of the
  // widest form and as much again, and the stride last seen.
  struct ListBuffer {
    std::vector<unsigned char> bytes;
    size_t records = 0;
    size_t stride = 0;
  };
  // One of the process lists into `out` (pid and memory); false when it
  // could not be read.
  bool readList(nvmlabi::DeviceGetRunningProcesses list, ListBuffer& buf, std::vector<GPUProcess>& out,
                std::string_view type);
  bool readUtilisation(std::vector<GPUProcess>& out);
  bool readUtilisationInfo(std::vector<GPUProcess>& out);
  bool readUtilisationSamples(std::vector<GPUProcess>& out);
  // Notes a call's answer: one that says the card is gone is remembered.
  nvmlabi::Return note(nvmlabi::Return r);

  void* library_;
  std::unique_ptr<Functions> fn_;
  nvmlabi::Device device_ = nullptr;
  std::string version_ = "?";
  unsigned long long lastSeen_ = 0;
  // Buffers kept between samples: a sample allocates nothing once they fit.
  ListBuffer computeList_, graphicsList_;
  std::vector<nvmlabi::ProcessUtilizationSample> samples_;
  std::vector<nvmlabi::ProcessUtilizationInfo> infos_;
  // The newer utilisation call refused its argument or the card: the
  // older one serves from then on.
  bool infoRefused_ = false;
  std::string lost_;
};

// What an NVML answer says about the card.
enum class Answer {
  Ok,
  // This call will not serve here (unsupported, not permitted, an older
  // library): the others still may.
  Refused,
  // Nothing to report now (no samples yet, a time-out, not ready).
  Nothing,
  // The card or the driver is gone: lost, in need of a reset, the driver
  // unloaded or replaced under the library.
  CardLost,
};
Answer Classify(nvmlabi::Return r);
// "GPU is lost (NVML 15)".
std::string DescribeReturn(nvmlabi::Return r);

namespace detail {
// The stride of `records` process records the driver wrote into `buf`,
// which was filled with the marker byte 0xA5 before the call: the one known
// stride whose records end exactly where the written bytes do; none when no
// stride fits (a form not known, or an unlucky value), or for no records.
std::optional<size_t> recordStride(std::span<const unsigned char> buf, size_t records);

// The platform's dynamic loading. An empty path opens the driver's own
// library: libnvidia-ml.so.1 through the loader's search, or nvml.dll from
// the system folder and nowhere else (never the current or program folder,
// where anyone could leave one).
Result<void*> openLibrary(const std::string& path);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);
}  // namespace detail

}  // namespace zent::ownerwatch
