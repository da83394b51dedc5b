// The few pieces of the driver's management library (NVML) that the GPU
// watch calls, declared from NVML's published API reference. The library's
// ABI is stable: a changed signature or structure gets a new exported name
// with a suffix (_v2, _v3) and the old name keeps its meaning, so each name
// below is bound to exactly the layout written here.
//
// Plain C types only: the tests' stand-in library includes this header too
// and exports the same names with the same layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zent::ownerwatch::nvmlabi {

// nvmlReturn_t, an enum passed as int.
using Return = int;
inline constexpr Return kSuccess = 0;
inline constexpr Return kErrorUninitialized = 1;
inline constexpr Return kErrorInvalidArgument = 2;
inline constexpr Return kErrorNotSupported = 3;
inline constexpr Return kErrorNoPermission = 4;
inline constexpr Return kErrorNotFound = 6;
inline constexpr Return kErrorInsufficientSize = 7;
inline constexpr Return kErrorDriverNotLoaded = 9;
inline constexpr Return kErrorTimeout = 10;
inline constexpr Return kErrorIRQIssue = 11;
inline constexpr Return kErrorFunctionNotFound = 13;
inline constexpr Return kErrorGPUIsLost = 15;
inline constexpr Return kErrorResetRequired = 16;
inline constexpr Return kErrorOperatingSystem = 17;
inline constexpr Return kErrorLibRMVersionMismatch = 18;
inline constexpr Return kErrorNoData = 21;
inline constexpr Return kErrorArgumentVersionMismatch = 25;
inline constexpr Return kErrorNotReady = 27;
inline constexpr Return kErrorGPUNotFound = 28;
inline constexpr Return kErrorUnknown = 999;

// nvmlDevice_t: an opaque handle.
struct DeviceSt;
using Device = DeviceSt*;

// nvmlTemperatureSensors_t: the GPU's core.
inline constexpr int kTemperatureGPU = 0;

// usedGpuMemory when the driver does not know it (Windows under WDDM).
inline constexpr unsigned long long kValueNotAvailable = ~0ULL;

// The process records of the process lists. Every form begins with the
// process ID and its memory at the same offsets; they differ in what
// follows, and so in their size, which is the list's stride:
// - 16 bytes, nvmlProcessInfo_v1_t: the unsuffixed lists (drivers before
//   R470), and what some drivers write through the newer names too;
// - 24 bytes, nvmlProcessInfo_v2_t: the _v2 lists and most _v3 lists (the
//   MIG instance IDs follow the memory);
// - 32 bytes: the _v3 lists of the R535 branch, whose record gained the
//   memory held in protected (confidential computing) mode; later branches
//   went back to 24.
// The stride is therefore not known from the name alone: the watch reads
// these lists through a buffer with room for the widest record and more.
struct ProcessInfoV1 {
  unsigned int pid;
  unsigned long long usedGpuMemory;  // bytes
};

struct ProcessInfo {
  unsigned int pid;
  unsigned long long usedGpuMemory;  // bytes
  unsigned int gpuInstanceId;
  unsigned int computeInstanceId;
};

struct ProcessInfoProtected {
  unsigned int pid;
  unsigned long long usedGpuMemory;  // bytes
  unsigned int gpuInstanceId;
  unsigned int computeInstanceId;
  unsigned long long usedGpuCcProtectedMemory;  // bytes
};

inline constexpr unsigned kProcessPIDOffset = 0;
inline constexpr unsigned kProcessMemoryOffset = 8;
inline constexpr unsigned kProcessStrides[] = {sizeof(ProcessInfoV1), sizeof(ProcessInfo), sizeof(ProcessInfoProtected)};
static_assert(sizeof(ProcessInfoV1) == 16 && sizeof(ProcessInfo) == 24 && sizeof(ProcessInfoProtected) == 32);
static_assert(offsetof(ProcessInfoV1, usedGpuMemory) == kProcessMemoryOffset &&
              offsetof(ProcessInfo, usedGpuMemory) == kProcessMemoryOffset &&
              offsetof(ProcessInfoProtected, usedGpuMemory) == kProcessMemoryOffset);

// nvmlProcessUtilizationSample_t.
struct ProcessUtilizationSample {
  unsigned int pid;
  unsigned long long timeStamp;  // CPU time in microseconds
  unsigned int smUtil;
  unsigned int memUtil;
  unsigned int encUtil;
  unsigned int decUtil;
};

// nvmlProcessUtilizationInfo_v1_t, the record of
// nvmlDeviceGetProcessesUtilizationInfo (R550 on): the time stamp comes
// first here, and JPEG and optical-flow shares follow.
struct ProcessUtilizationInfo {
  unsigned long long timeStamp;  // CPU time in microseconds
  unsigned int pid;
  unsigned int smUtil;
  unsigned int memUtil;
  unsigned int encUtil;
  unsigned int decUtil;
  unsigned int jpgUtil;
  unsigned int ofaUtil;
};

// nvmlProcessesUtilizationInfo_v1_t: the call's one argument besides the
// card. `processSamplesCount` is the array's size going in and the number
// of processes coming back.
struct ProcessesUtilizationInfo {
  unsigned int version;
  unsigned int processSamplesCount;
  unsigned long long lastSeenTimeStamp;
  ProcessUtilizationInfo* procUtilArray;
};

// A versioned structure's `version`: its size, and its version number in
// the top byte (NVML_STRUCT_VERSION).
constexpr unsigned int StructVersion(unsigned int size, unsigned int version) { return size | (version << 24U); }
inline constexpr unsigned int kProcessesUtilizationInfoV1 = StructVersion(sizeof(ProcessesUtilizationInfo), 1);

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
// Any of the process lists: `count` records of one of the forms above.
using DeviceGetRunningProcesses = Return (*)(Device device, unsigned int* count, void* infos);
using DeviceGetProcessUtilization = Return (*)(Device device, ProcessUtilizationSample* samples, unsigned int* count,
                                               unsigned long long lastSeenTimeStamp);
using DeviceGetProcessesUtilizationInfo = Return (*)(Device device, ProcessesUtilizationInfo* info);
using SystemGetProcessName = Return (*)(unsigned int pid, char* name, unsigned int length);

}  // namespace zent::ownerwatch::nvmlabi
