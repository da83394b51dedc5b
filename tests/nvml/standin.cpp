// A stand-in for the driver's management library (libnvidia-ml.so.1,
// nvml.dll), exporting the functions the GPU watch calls with the layouts of
// the project's own declarations. Its answers come from a script file that
// a test rewrites while the watch runs (replacing the file in one rename),
// named by ZENT_NVML_SCRIPT and read again whenever the file changed, one
// statement a line:
//
//   version 12.535          what nvmlSystemGetNVMLVersion says
//   cards 2                 how many cards there are (default 1)
//   memory 1 24576          a card's memory in MiB
//   uuid 1 GPU-abc          a card's UUID
//   temp 0 71               a card's temperature in °C
//   compute 0 4242 512      a compute process on card 0 holding 512 MiB
//   graphics 0 1421 na      a graphics process whose memory the driver
//                           does not know
//   sm 0 4242 55            a process's SM share in its newest sample
//   name 4242 /opt/game     nvmlSystemGetProcessName's answer
//   unsupported nvmlDeviceGetTemperature
//                           a function that answers "not supported"
//   init fails              nvmlInit_v2 fails
//   lost 15                 the card is gone: every call about it answers
//                           this error (15, "GPU is lost")
//   oldutil zero            nvmlDeviceGetProcessUtilization reads 0 for
//                           every process, as on the newest cards; the
//                           newer nvmlDeviceGetProcessesUtilizationInfo
//                           still reads the shares
//   stride 32               the process lists' records are 32 bytes long
//                           (16, 24 or 32; 24 by default, as most _v3
//                           lists write; 32 as the R535 branch's do)
//
// Built with STANDIN_LEGACY_LISTS it is an older driver's: the process
// lists are the unsuffixed ones, with the 16-byte record by default, and
// there is no nvmlDeviceGetProcessesUtilizationInfo.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ownerwatch/nvml_abi.h"

#ifdef _WIN32
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace abi = zent::ownerwatch::nvmlabi;

namespace {

constexpr abi::Return kUninitialized = 1, kInvalidArgument = 2, kUnknown = 999;

struct Proc {
  unsigned card, pid;
  unsigned long long value;  // bytes, or an SM share
};

struct Script {
  std::string version = "?";
  unsigned cards = 1;
  std::vector<std::pair<unsigned, unsigned long long>> memory;
  std::vector<std::pair<unsigned, std::string>> uuids;
  std::vector<std::pair<unsigned, unsigned>> temps;
  std::vector<Proc> compute, graphics, sm;
  std::vector<std::pair<unsigned, std::string>> names;
  std::vector<std::string> unsupported;
  bool initFails = false;
  abi::Return lost = abi::kSuccess;
  bool oldUtilZero = false;
#ifdef STANDIN_LEGACY_LISTS
  unsigned stride = sizeof(abi::ProcessInfoV1);
#else
  unsigned stride = sizeof(abi::ProcessInfo);
#endif
};

Script parse(const char* path) {
  Script s;
  FILE* f = path ? std::fopen(path, "r") : nullptr;
  if (!f) return s;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    std::istringstream line(buf);
    std::string word, mem, rest;
    unsigned a = 0, b = 0;
    line >> word;
    if (word == "version") {
      line >> s.version;
    } else if (word == "cards") {
      line >> s.cards;
    } else if (word == "memory" && line >> a >> b) {
      s.memory.push_back({a, static_cast<unsigned long long>(b) << 20});
    } else if (word == "uuid" && line >> a >> rest) {
      s.uuids.push_back({a, rest});
    } else if (word == "temp" && line >> a >> b) {
      s.temps.push_back({a, b});
    } else if ((word == "compute" || word == "graphics") && line >> a >> b >> mem) {
      const unsigned long long bytes = mem == "na" ? abi::kValueNotAvailable : std::stoull(mem) << 20;
      (word == "compute" ? s.compute : s.graphics).push_back({a, b, bytes});
    } else if (word == "sm" && line >> a >> b >> mem) {
      s.sm.push_back({a, b, std::stoull(mem)});
    } else if (word == "name" && line >> a >> rest) {
      s.names.push_back({a, rest});
    } else if (word == "unsupported" && line >> rest) {
      s.unsupported.push_back(rest);
    } else if (word == "init" && line >> rest) {
      s.initFails = rest == "fails";
    } else if (word == "stride" && line >> a) {
      s.stride = a;
    } else if (word == "lost" && line >> a) {
      s.lost = static_cast<abi::Return>(a);
    } else if (word == "oldutil" && line >> rest) {
      s.oldUtilZero = rest == "zero";
    }
  }
  std::fclose(f);
  return s;
}

// What a change of the script file shows: a rename gives a new file ID, a
// rewrite in place a new time or size. Windows' stat has no file ID and
// whole seconds only: there it is read on every call.
struct Stamp {
  unsigned long long id = 0, size = 0;
  long long sec = 0, nsec = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp(const char* path) {
#ifdef _WIN32
  return std::nullopt;
#else
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return std::nullopt;
  return Stamp{st.st_ino, static_cast<unsigned long long>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
#endif
}

// The script, parsed again only when its file changed: the benchmarks
// measure the watch, not this file's parsing.
Script read() {
  static std::mutex mu;
  static std::optional<Stamp> last;
  static Script cached;
  const char* path = std::getenv("ZENT_NVML_SCRIPT");
  std::lock_guard lock(mu);
  auto now = stamp(path);
  if (!now || now != last) {
    cached = parse(path);
    last = now;
  }
  return cached;
}

bool unsupported(const Script& s, const char* fn) {
  for (const auto& u : s.unsupported) {
    if (u == fn) return true;
  }
  return false;
}

bool initialised = false;

// Card i's handle is i + 1 in disguise, never a null handle.
abi::Device handle(unsigned i) { return reinterpret_cast<abi::Device>(static_cast<uintptr_t>(i) + 1); }
unsigned card(abi::Device d) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(d) - 1); }

// Answers a process list the way the driver does: the count when the
// buffer is too small, else the entries, each `stride` bytes long as the
// script says, whatever the caller expected.
abi::Return list(const char* fn, abi::Device d, unsigned* count, void* infos, bool computeList) {
  Script s = read();
  if (!initialised) return kUninitialized;
  if (s.lost) return s.lost;
  if (unsupported(s, fn)) return abi::kErrorNotSupported;
  std::vector<Proc> procs;
  for (const auto& p : computeList ? s.compute : s.graphics) {
    if (p.card == card(d)) procs.push_back(p);
  }
  if (*count < procs.size()) {
    *count = static_cast<unsigned>(procs.size());
    return procs.empty() ? abi::kSuccess : abi::kErrorInsufficientSize;
  }
  for (size_t i = 0; i < procs.size(); ++i) {
    abi::ProcessInfoProtected info{};
    info.pid = procs[i].pid;
    info.usedGpuMemory = procs[i].value;
    // What a real driver leaves in the fields after the memory.
    info.computeInstanceId = info.gpuInstanceId = 0xFFFFFFFF;
    std::memcpy(static_cast<unsigned char*>(infos) + i * s.stride, &info, s.stride);
  }
  *count = static_cast<unsigned>(procs.size());
  return abi::kSuccess;
}

unsigned long long nowMicros() {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

STANDIN_EXPORT abi::Return nvmlInit_v2() {
  if (read().initFails) return kUnknown;
  initialised = true;
  return abi::kSuccess;
}

STANDIN_EXPORT abi::Return nvmlShutdown() {
  initialised = false;
  return abi::kSuccess;
}

STANDIN_EXPORT abi::Return nvmlSystemGetNVMLVersion(char* version, unsigned length) {
  Script s = read();
  if (length <= s.version.size()) return abi::kErrorInsufficientSize;
  std::memcpy(version, s.version.c_str(), s.version.size() + 1);
  return abi::kSuccess;
}

STANDIN_EXPORT abi::Return nvmlDeviceGetCount_v2(unsigned* count) {
  *count = read().cards;
  return abi::kSuccess;
}

STANDIN_EXPORT abi::Return nvmlDeviceGetHandleByIndex_v2(unsigned index, abi::Device* device) {
  if (!initialised) return kUninitialized;
  Script s = read();
  if (s.lost) return s.lost;
  if (index >= s.cards) return kInvalidArgument;
  *device = handle(index);
  return abi::kSuccess;
}

STANDIN_EXPORT abi::Return nvmlDeviceGetHandleByUUID(const char* uuid, abi::Device* device) {
  Script s = read();
  if (s.lost) return s.lost;
  for (const auto& [i, u] : s.uuids) {
    if (u == uuid) {
      *device = handle(i);
      return abi::kSuccess;
    }
  }
  return abi::kErrorNotFound;
}

STANDIN_EXPORT abi::Return nvmlDeviceGetMemoryInfo(abi::Device d, abi::Memory* memory) {
  *memory = abi::Memory{};
  Script s = read();
  if (s.lost) return s.lost;
  for (const auto& [i, bytes] : s.memory) {
    if (i == card(d)) memory->total = memory->free = bytes;
  }
  return abi::kSuccess;
}

STANDIN_EXPORT abi::Return nvmlDeviceGetTemperature(abi::Device d, int sensor, unsigned* temp) {
  Script s = read();
  if (s.lost) return s.lost;
  if (unsupported(s, "nvmlDeviceGetTemperature") || sensor != abi::kTemperatureGPU) return abi::kErrorNotSupported;
  for (const auto& [i, t] : s.temps) {
    if (i == card(d)) {
      *temp = t;
      return abi::kSuccess;
    }
  }
  return abi::kErrorNotSupported;
}

#ifdef STANDIN_LEGACY_LISTS
STANDIN_EXPORT abi::Return nvmlDeviceGetComputeRunningProcesses(abi::Device d, unsigned* count, void* infos) {
  return list("nvmlDeviceGetComputeRunningProcesses", d, count, infos, true);
}

STANDIN_EXPORT abi::Return nvmlDeviceGetGraphicsRunningProcesses(abi::Device d, unsigned* count, void* infos) {
  return list("nvmlDeviceGetGraphicsRunningProcesses", d, count, infos, false);
}
#else
STANDIN_EXPORT abi::Return nvmlDeviceGetComputeRunningProcesses_v3(abi::Device d, unsigned* count, void* infos) {
  return list("nvmlDeviceGetComputeRunningProcesses_v3", d, count, infos, true);
}

STANDIN_EXPORT abi::Return nvmlDeviceGetGraphicsRunningProcesses_v3(abi::Device d, unsigned* count, void* infos) {
  return list("nvmlDeviceGetGraphicsRunningProcesses_v3", d, count, infos, false);
}
#endif

// The processes with an SM share on card `d` in samples newer than
// `lastSeen` (each call makes a sample "now").
std::vector<Proc> busyProcs(const Script& s, abi::Device d, unsigned long long now, unsigned long long lastSeen) {
  std::vector<Proc> busy;
  for (const auto& p : s.sm) {
    if (p.card == card(d) && now > lastSeen) busy.push_back(p);
  }
  return busy;
}

STANDIN_EXPORT abi::Return nvmlDeviceGetProcessUtilization(abi::Device d, abi::ProcessUtilizationSample* samples,
                                                           unsigned* count, unsigned long long lastSeen) {
  Script s = read();
  if (s.lost) return s.lost;
  if (unsupported(s, "nvmlDeviceGetProcessUtilization")) return abi::kErrorNotSupported;
  const unsigned long long now = nowMicros();
  std::vector<Proc> busy = busyProcs(s, d, now, lastSeen);
  if (busy.empty()) return abi::kErrorNotFound;
  if (!samples || *count < busy.size()) {
    *count = static_cast<unsigned>(busy.size());
    return abi::kErrorInsufficientSize;
  }
  for (size_t i = 0; i < busy.size(); ++i) {
    samples[i] = abi::ProcessUtilizationSample{};
    samples[i].pid = busy[i].pid;
    samples[i].timeStamp = now;
    samples[i].smUtil = s.oldUtilZero ? 0 : static_cast<unsigned>(busy[i].value);
  }
  *count = static_cast<unsigned>(busy.size());
  return abi::kSuccess;
}

#ifndef STANDIN_LEGACY_LISTS
STANDIN_EXPORT abi::Return nvmlDeviceGetProcessesUtilizationInfo(abi::Device d, abi::ProcessesUtilizationInfo* info) {
  Script s = read();
  if (s.lost) return s.lost;
  if (unsupported(s, "nvmlDeviceGetProcessesUtilizationInfo")) return abi::kErrorNotSupported;
  if (!info || info->version != abi::kProcessesUtilizationInfoV1) return abi::kErrorArgumentVersionMismatch;
  const unsigned long long now = nowMicros();
  std::vector<Proc> busy = busyProcs(s, d, now, info->lastSeenTimeStamp);
  if (busy.empty()) return abi::kErrorNotFound;
  if (!info->procUtilArray || info->processSamplesCount < busy.size()) {
    info->processSamplesCount = static_cast<unsigned>(busy.size());
    return abi::kErrorInsufficientSize;
  }
  for (size_t i = 0; i < busy.size(); ++i) {
    info->procUtilArray[i] = abi::ProcessUtilizationInfo{};
    info->procUtilArray[i].pid = busy[i].pid;
    info->procUtilArray[i].timeStamp = now;
    info->procUtilArray[i].smUtil = static_cast<unsigned>(busy[i].value);
  }
  info->processSamplesCount = static_cast<unsigned>(busy.size());
  return abi::kSuccess;
}
#endif

STANDIN_EXPORT abi::Return nvmlSystemGetProcessName(unsigned pid, char* name, unsigned length) {
  for (const auto& [p, n] : read().names) {
    if (p == pid && n.size() < length) {
      std::memcpy(name, n.c_str(), n.size() + 1);
      return abi::kSuccess;
    }
  }
  return abi::kErrorNotFound;
}
