// Which GPU this worker offers: the model, its memory and driver, and how
// that was found out. Three sources are asked in turn: NVIDIA's nvidia-smi,
// the display adapters in the Windows registry, and the video controllers
// of Windows Management Instrumentation through PowerShell. NVIDIA cards win
// over others, then the card with the most memory; virtual and
// remote-desktop display adapters never count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zent::gpu {

struct Card {
  std::string Model;
  // MiB; 0 when unknown.
  int64_t VRAMMB = 0;
  // The driver version as the source reports it.
  std::string Driver;
  // Which source found it: "nvidia-smi-path", "nvidia-smi-system32",
  // "nvidia-smi-nvsmi", "registry" or "wmi".
  std::string Source;

  bool operator==(const Card&) const = default;
};

// One display adapter as the registry holds it.
struct RegAdapter {
  std::string Name;
  uint64_t MemoryBytes = 0;  // HardwareInformation.qwMemorySize
  uint64_t AdapterRAM = 0;
  std::string Driver;
};

// Runs a program (a path, or a name looked up on PATH) with its arguments
// under `ctx` and returns its standard output; an error when it cannot
// start, exits with a non-zero status or is killed when `ctx` ends.
using Runner = std::function<Result<std::string>(const Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args)>;

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  virtual Result<std::vector<Card>> DisplayAdapters(const Context& ctx) = 0;
};

class WMIReader {
 public:
  virtual ~WMIReader() = default;
  virtual Result<std::vector<Card>> Controllers(const Context& ctx) = 0;
};

// The inputs of detection. An empty Run means the live runner; a null
// Registry or WMI is not asked.
struct Sources {
  Runner Run;
  std::shared_ptr<RegistryReader> Registry;
  std::shared_ptr<WMIReader> WMI;
};

// This host's sources: nvidia-smi on PATH on Linux; on Windows also the two
// installed nvidia-smi.exe, the registry and WMI.
Sources DefaultSources();

// DetectWith on DefaultSources() within 40 s in all.
std::optional<Card> Detect();
// The first source that finds a card wins; every failure only moves on.
std::optional<Card> DetectWith(const Context& ctx, const Sources& s);

// The best card of nvidia-smi's "name, memory.total, driver_version" lines
// (no header, no units). Source is left empty.
std::optional<Card> ParseNVIDIA(std::string_view out);
// The best usable card (trimmed model and driver), or none.
std::optional<Card> Best(std::span<const Card> cards);
std::optional<Card> CardFromRegistry(const RegAdapter& a);
// The cards of PowerShell's CSV of Win32_VideoController (Name, AdapterRAM,
// DriverVersion), header first.
std::vector<Card> ParseWMIOutput(std::string_view out);

// The live runner: the program without a console window of its own, its
// standard output captured, killed when `ctx` ends.
Result<std::string> ExecRun(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

// The configuration's GPU fields: what config.yaml gave, completed by Fill.
struct Fields {
  std::string Model;
  int64_t VRAMMB = 0;
  std::string Driver;
  // "config", "none" or the source that found the card.
  std::string Detect;
};

// Completes the fields: detection runs unless config.yaml named both the
// model and its memory; what is still unknown afterwards gets a placeholder
// ("undetected", 1 MiB, "unknown", "none"), so the fields are never empty.
// Logs the detected card or the bilingual hint that no GPU was found.
void Fill(Fields& f);
void FillWith(Fields& f, const std::function<std::optional<Card>()>& detect);

// Fill for any configuration record with the fields GPUModel, VRAMMB, Driver
// and GPUDetect (the worker's config::Config).
template <typename Config>
void Fill(Config& cfg) {
  Fields f{cfg.GPUModel, cfg.VRAMMB, cfg.Driver, cfg.GPUDetect};
  Fill(f);
  cfg.GPUModel = std::move(f.Model);
  cfg.VRAMMB = f.VRAMMB;
  cfg.Driver = std::move(f.Driver);
  cfg.GPUDetect = std::move(f.Detect);
}

namespace detail {

enum class System { Linux, Windows };
// The system this build runs on.
System hostSystem();

std::optional<Card> parseNVIDIALine(std::string_view line);
bool preferCard(const Card& c, const Card& best);
bool nvidiaModel(std::string_view name);
bool ignoreAdapter(std::string_view name);
int64_t mbFromBytes(uint64_t n);
std::optional<Card> cardFromWMI(std::span<const std::string> header, std::span<const std::string> record);
std::string field(std::span<const std::string> header, std::span<const std::string> record, std::string_view name);

struct nvidiaBin {
  std::string path;
  std::string source;
  bool operator==(const nvidiaBin&) const = default;
};
std::vector<nvidiaBin> nvidiaCommands(System system);
// Joins Windows path parts with one backslash, dropping the root's trailing
// backslashes.
std::string winJoin(std::string_view root, std::initializer_list<std::string_view> parts);

inline constexpr std::chrono::seconds kCandidateLimit{10};
inline constexpr std::chrono::seconds kOverallLimit{40};

// Each candidate in turn, each within `limit`; the first that prints a card.
std::optional<Card> fromNVIDIA(const Context& ctx, const Runner& run, System system,
                               Duration limit = kCandidateLimit);

// Four ASCII digits: the per-adapter sub-keys of the display class key.
bool isAdapterSubkey(std::string_view name);

// WMI through PowerShell's Get-CimInstance, run by `run`.
class liveWMI final : public WMIReader {
 public:
  explicit liveWMI(Runner run) : run_(std::move(run)) {}
  Result<std::vector<Card>> Controllers(const Context& ctx) override;

 private:
  Runner run_;
};

// The registry's display adapters below `key` of HKEY_LOCAL_MACHINE
// (Windows only; the tests point it at a key of their own in
// HKEY_CURRENT_USER).
enum class Hive { LocalMachine, CurrentUser };
std::shared_ptr<RegistryReader> registryAt(Hive hive, std::string key);
inline constexpr std::string_view kDisplayClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

}  // namespace detail

}  // namespace zent::gpu
