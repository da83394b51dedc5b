#include "sandbox/sandbox.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"
#include "sandbox/internal.h"

namespace zent::sandbox {

Result<Mode> ParseMode(std::string_view text) {
  std::string word = ToLowerASCII(TrimSpace(text));
  if (word == "auto") return Mode::Auto;
  if (word == "required") return Mode::Required;
  if (word == "off") return Mode::Off;
  return Fail(Errorf("jobs.sandbox {}: want auto, required or off", Quote(text)));
}

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::Auto:
      return "auto";
    case Mode::Required:
      return "required";
    case Mode::Off:
      return "off";
  }
  return "auto";
}

std::string_view InForce(Mode mode, const Support& support) {
  if (mode == Mode::Off) return "off";
  if (support.Complete()) return "confined";
  if (mode == Mode::Required) return "refused";
  if (support.files || support.network || support.processes) return "partly-confined";
  return "unconfined";
}

bool MayOffer(Mode mode, const Support& support) { return mode != Mode::Required || support.Complete(); }

namespace {

// Variables a job's program may see, by exact name or, ending in '*', by
// prefix. Locale and time zone keep its output in the owner's conventions;
// the CUDA_* and NVIDIA_* variables carry the card this worker serves.
constexpr std::array kPosixPassed = {"PATH", "LANG", "LANGUAGE", "LC_*", "TZ", "CUDA_*", "NVIDIA_*",
                                     "LD_LIBRARY_PATH"};
// On Windows a program needs the system folder's variables to start at all,
// and the processor variables to pick its code paths.
constexpr std::array kWindowsPassed = {"PATH", "PATHEXT", "SystemRoot", "SystemDrive", "windir", "OS",
                                       "NUMBER_OF_PROCESSORS", "PROCESSOR_*", "ProgramFiles", "ProgramFiles(x86)",
                                       "ProgramW6432", "CommonProgramFiles", "CommonProgramFiles(x86)",
                                       "CommonProgramW6432", "ProgramData", "CUDA_*", "NVIDIA_*", "TZ"};

bool passed(std::string_view name, bool windows) {
  auto same = [&](std::string_view a, std::string_view b) { return windows ? EqualFoldASCII(a, b) : a == b; };
  auto list = [&](const auto& names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view pattern) {
      if (pattern.ends_with('*')) {
        pattern.remove_suffix(1);
        return name.size() >= pattern.size() && same(name.substr(0, pattern.size()), pattern);
      }
      return same(name, pattern);
    });
  };
  return windows ? list(kWindowsPassed) : list(kPosixPassed);
}

std::string join(std::string_view dir, std::string_view name, bool windows) {
  std::string out(dir);
  char sep = windows ? '\\' : '/';
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += sep;
  return out + std::string(name);
}

}  // namespace

namespace detail {

std::vector<std::pair<std::string, std::string>> JobEnvironmentFor(const std::vector<std::string>& worker,
                                                                   std::string_view jobDir, bool windows) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const std::string& kv : worker) {
    // Windows keeps per-drive folders as "=C:=C:\..." entries: not names.
    size_t eq = kv.find('=', 1);
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(kv).substr(0, eq);
    if (passed(name, windows)) env.emplace_back(std::string(name), kv.substr(eq + 1));
  }
  std::string home = join(jobDir, "home", windows), tmp = join(jobDir, "tmp", windows);
  std::vector<std::pair<std::string, std::string>> own =
      windows ? std::vector<std::pair<std::string, std::string>>{{"USERPROFILE", home},
                                                                  {"HOME", home},
                                                                  {"APPDATA", join(home, "AppData\\Roaming", true)},
                                                                  {"LOCALAPPDATA", join(home, "AppData\\Local", true)},
                                                                  {"TEMP", tmp},
                                                                  {"TMP", tmp}}
              : std::vector<std::pair<std::string, std::string>>{{"HOME", home},
                                                                  {"TMPDIR", tmp},
                                                                  {"XDG_CACHE_HOME", join(home, ".cache", false)},
                                                                  {"XDG_CONFIG_HOME", join(home, ".config", false)},
                                                                  {"XDG_DATA_HOME", join(home, ".local/share", false)}};
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

Error CheckInputText(std::string_view path, bool windows) {
  auto refuse = [&](std::string_view why) { return Errorf("input {}: {}", Quote(path), why); };
  if (path.empty()) return refuse("empty");
  if (path.find('\0') != std::string_view::npos) return refuse("holds a NUL character");
  auto isSep = [&](char c) { return c == '/' || (windows && c == '\\'); };
  if (windows) {
    // \\server\share, \\?\ and \\.\ (devices): reading from a share sends
    // the owner's sign-in to whoever runs it.
    if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) return refuse("a network or device path");
    bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && isSep(path[2]);
    if (!drive) return refuse("not an absolute path");
    // A second colon names an alternate data stream.
    if (path.find(':', 2) != std::string_view::npos) return refuse("names a data stream");
  } else if (path.front() != '/') {
    return refuse("not an absolute path");
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !isSep(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return refuse("climbs out with ..");
    if (windows && !part.empty()) {
      // CON, NUL, COM1 and the like name devices in every folder, with or
      // without an extension.
      std::string base = ToLowerASCII(part.substr(0, part.find('.')));
      while (!base.empty() && (base.back() == ' ')) base.pop_back();
      static constexpr std::array devices = {"con", "prn", "aux", "nul", "conin$", "conout$"};
      bool numbered = base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
                      std::isdigit(static_cast<unsigned char>(base[3]));
      if (numbered || std::find(devices.begin(), devices.end(), base) != devices.end()) return refuse("a device name");
    }
    start = end + 1;
  }
  return {};
}

bool Inside(std::string_view resolved, std::string_view dir, bool caseInsensitive) {
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  if (dir.empty() || resolved.size() <= dir.size() + 1) return false;
  std::string_view head = resolved.substr(0, dir.size());
  bool same = caseInsensitive ? EqualFoldASCII(head, dir) : head == dir;
  if (!same) return false;
  // "/" itself, or a separator right after the folder's name.
  char next = resolved[dir.size()];
  return dir == "/" || next == '/' || next == '\\';
}

}  // namespace detail

std::vector<std::pair<std::string, std::string>> JobEnvironment(const std::vector<std::string>& worker,
                                                                std::string_view jobDir) {
  return detail::JobEnvironmentFor(worker, jobDir, kWindowsHost);
}

}  // namespace zent::sandbox
