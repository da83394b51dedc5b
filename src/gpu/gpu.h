// Which GPU this worker offers: the model, its memory and driver, and how
// that was found out. Three sources are asked in turn: NVIDIA's nvidia-smi,
// the display adapters in the Windows registry, and the video controllers
// of Windows Management Instrumentation (through its COM interface). NVIDIA cards win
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
  // nvidia-smi's index of the card, -1 where the source has none (the
  // registry, WMI, or a detection that asked for the best card only).
  int64_t Index = -1;
  // nvidia-smi's "GPU-..." identifier; empty where the source has none.
  std::string UUID;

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

// Every card of the machine, for a worker per card: nvidia-smi's cards with
// index and UUID (the first of the host's nvidia-smi that answers), else, on
// Windows, the registry's display adapters without either. An error when no
// source lists a card.
Result<std::vector<Card>> ListCards(const Context& ctx, const Sources& s);
// ListCards on DefaultSources() within 40 s in all.
Result<std::vector<Card>> ListCards();

// The cards of nvidia-smi's "index, uuid, name, memory.total,
// driver_version" lines (no header, no units), in its order. Lines that do
// not read are skipped.
std::vector<Card> ParseNVIDIACards(std::string_view out);

// The card `wanted` names among `cards`: its index as -list-gpus shows it,
// or its UUID (letter case aside). An unknown card is an error in English
// and Chinese that names the cards there are; so is a card whose UUID
// another card reports too (a worker of its own keys its folder, its lock
// and its jobs' card on it).
Result<Card> PickCard(std::span<const Card> cards, std::string_view wanted);

// The folder of a card's own worker below the identity and configuration
// directories: "gpu-<UUID>", or "gpu-<index>" where no UUID is known, so the
// key follows the card and not its slot.
std::string CardFolder(const Card& card);
// How the worker names its card where space is short (the tray): "GPU 1".
std::string CardLabel(const Card& card);
// The card in full for logs and errors: "GPU 1 GPU-<UUID> <model>".
std::string CardNamed(const Card& card);
// One line of -list-gpus: index, UUID, model, memory and driver, separated
// by tabs; "-" where a value is unknown.
std::string CardLine(const Card& card);

// The one card's model, memory and driver, asked of nvidia-smi for that card
// alone (by UUID, else index) within 40 s.
std::optional<Card> DetectCard(const Card& card);
std::optional<Card> DetectCardWith(const Context& ctx, const Runner& run, const Card& card);

// Ties every child the worker starts from now on to `card`: CUDA numbers
// cards in its own order unless told to use the PCI bus order, so the card
// is named by UUID (by index only where none is known) together with
// CUDA_DEVICE_ORDER=PCI_BUS_ID. Set in the worker's own environment, which
// every child inherits; call before any thread starts.
void TieChildrenToCard(const Card& card);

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
// and GPUDetect (the worker's config::Config), detecting with `detect`.
template <typename Config>
void Fill(Config& cfg, const std::function<std::optional<Card>()>& detect = Detect) {
  Fields f{cfg.GPUModel, cfg.VRAMMB, cfg.Driver, cfg.GPUDetect};
  FillWith(f, detect);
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

// Whether a UUID from nvidia-smi is safe to use as part of a folder name.
bool plainUUID(std::string_view uuid);
// Sets a variable of the worker's own environment.
void setEnv(const std::string& name, const std::string& value);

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

// Runs each of the host's nvidia-smi in turn with `args`, each within
// `limit`, until `answers` accepts one's output; that one's source, or none.
std::optional<std::string> askNVIDIA(const Context& ctx, const Runner& run, System system, Duration limit,
                                     const std::vector<std::string>& args,
                                     const std::function<bool(std::string_view)>& answers);

// Each candidate in turn, each within `limit`; the first that prints a card.
std::optional<Card> fromNVIDIA(const Context& ctx, const Runner& run, System system,
                               Duration limit = kCandidateLimit);

// Four ASCII digits: the per-adapter sub-keys of the display class key.
bool isAdapterSubkey(std::string_view name);

// Win32_VideoController of ROOT\CIMV2 through WMI's COM interface, each
// instance's Name, AdapterRAM and DriverVersion read as cardFromWMI reads
// them (Windows only).
std::shared_ptr<WMIReader> comWMI();

// The registry's display adapters below `key` of HKEY_LOCAL_MACHINE
// (Windows only; the tests point it at a key of their own in
// HKEY_CURRENT_USER).
enum class Hive { LocalMachine, CurrentUser };
std::shared_ptr<RegistryReader> registryAt(Hive hive, std::string key);
inline constexpr std::string_view kDisplayClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

}  // namespace detail

}  // namespace zent::gpu
