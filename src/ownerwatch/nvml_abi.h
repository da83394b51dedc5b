// The few pieces of the driver's management library (NVML) that the GPU
// watch calls, declared from NVML's published API reference. The library's
// ABI is stable: a changed signature or structure gets a new exported name
// with a suffix (_v2, _v3) and the old name keeps its meaning, so each name
// below is bound to exactly the layout written here.
//
// Plain C types only: the tests' stand-in library includes this header too
// and exports the same names with the same layouts.
#pragma once

#include <cstdint>

namespace zent::ownerwatch::nvmlabi {

// nvmlReturn_t, an enum passed as int.
using Return = int;
inline constexpr Return kSuccess = 0;
inline constexpr Return kErrorNotSupported = 3;
inline constexpr Return kErrorNotFound = 6;
inline constexpr Return kErrorInsufficientSize = 7;

// nvmlDevice_t: an opaque handle.
struct DeviceSt;
using Device = DeviceSt*;

// nvmlTemperatureSensors_t: the GPU's core.
inline constexpr int kTemperatureGPU = 0;

// usedGpuMemory when the driver does not know it (Windows under WDDM).
inline constexpr unsigned long long kValueNotAvailable = ~0ULL;

// nvmlProcessInfo_t of the _v2 and _v3 process lists: the MIG instance IDs
// follow the memory.
struct ProcessInfo {
  unsigned int pid;
  unsigned long long usedGpuMemory;  // bytes
  unsigned int gpuInstanceId;
  unsigned int computeInstanceId;
};

// nvmlProcessInfo_v1_t of the unsuffixed process lists (drivers before R470).
struct ProcessInfoV1 {
  unsigned int pid;
  unsigned long long usedGpuMemory;
};

// nvmlProcessUtilizationSample_t.
struct ProcessUtilizationSample {
  unsigned int pid;
  unsigned long long timeStamp;  // CPU time in microseconds
  unsigned int smUtil;
  unsigned int memUtil;
  unsigned int encUtil;
  unsigned int decUtil;
};

// nvmlMemory_t, in bytes.
struct Memory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// The exported functions' types, named after the exports.
using InitV2 = Return (*)();
using Shutdown = Return (*)();
using SystemGetNVMLVersion = Return (*)(char* version, unsigned int length);
using DeviceGetCountV2 = Return (*)(unsigned int* count);
using DeviceGetHandleByIndexV2 = Return (*)(unsigned int index, Device* device);
using DeviceGetHandleByUUID = Return (*)(const char* uuid, Device* device);
using DeviceGetMemoryInfo = Return (*)(Device device, Memory* memory);
using DeviceGetTemperature = Return (*)(Device device, int sensor, unsigned int* temp);
using DeviceGetRunningProcesses = Return (*)(Device device, unsigned int* count, ProcessInfo* infos);
using DeviceGetRunningProcessesV1 = Return (*)(Device device, unsigned int* count, ProcessInfoV1* infos);
using DeviceGetProcessUtilization = Return (*)(Device device, ProcessUtilizationSample* samples, unsigned int* count,
                                               unsigned long long lastSeenTimeStamp);
using SystemGetProcessName = Return (*)(unsigned int pid, char* name, unsigned int length);

}  // namespace zent::ownerwatch::nvmlabi
