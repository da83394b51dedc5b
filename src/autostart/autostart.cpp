#include "autostart/autostart.h"

#include <utf8proc.h>

#include "base/log.h"
#include "base/text.h"

namespace zent::autostart {

namespace {

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The program part of a command line: in double quotes when a blank, a tab
// or a quote would otherwise split or confuse it.
std::string quoteProgram(std::string_view path) {
  if (path.find_first_of(" \t\"") == std::string_view::npos) return std::string(path);
  return "\"" + std::string(trimQuotes(path)) + "\"";
}

// Unicode simple case folding, as paths on Windows compare.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = 0, nb = 0;
    int32_t ra = DecodeRune(a, i, na);
    int32_t rb = DecodeRune(b, j, nb);
    if (ra < 0 || rb < 0) {
      if (ra != rb || a[i] != b[j]) return false;
    } else if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
               utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

void logFailure(const Error& err) {
  log::Printf("{}: {} / {}：{}", "could not set sign-in autostart", err, "開機自動啟動設定失敗", err);
}

const Error& errNilStore() {
  static const Error err = Error::New("autostart store is nil");
  return err;
}

}  // namespace

std::string Command(std::string_view exe) {
  exe = TrimSpace(exe);
  if (exe.empty()) return "";
  return quoteProgram(exe) + " -autostart";
}

Error EnableStore(Store* store, std::string_view exe) {
  if (store == nullptr) return errNilStore();
  std::string command = Command(exe);
  if (command.empty()) return Error::New("executable path is empty");
  return store->Set(kValueName, command);
}

Result<bool> EnabledStore(Store* store, std::string_view exe) {
  if (store == nullptr) return Fail(errNilStore());
  auto stored = store->Get(kValueName);
  if (!stored) return Fail(stored.error());
  if (!*stored || !detail::sameCommand(**stored, Command(exe))) return false;
  auto held = store->SwitchedOff(kValueName);
  if (!held) return Fail(held.error());
  return !*held;
}

Error DisableStore(Store* store) {
  if (store == nullptr) return errNilStore();
  return store->Delete(kValueName);
}

Error EnableExe(std::string_view exe) { return EnableStore(&SystemStore(), exe); }
Result<bool> EnabledExe(std::string_view exe) { return EnabledStore(&SystemStore(), exe); }
Error DisableExe() { return DisableStore(&SystemStore()); }

Error Enable() {
  auto exe = Executable();
  if (!exe) return exe.error();
  return EnableExe(*exe);
}

Result<bool> Enabled() {
  auto exe = Executable();
  if (!exe) return Fail(exe.error());
  return EnabledExe(*exe);
}

Error Disable() { return DisableExe(); }

namespace {

bool syncSystem(bool on, Asker asker) {
  if (StartedByServiceManager()) return detail::leaveToServiceManager(&SystemStore());
  return detail::sync(&SystemStore(), Executable, on, asker);
}

Error enable(Store* store, const std::function<Result<std::string>()>& executable, Asker asker) {
  auto exe = executable();
  if (!exe) return exe.error();
  if (Error err = EnableStore(store, *exe)) return err;
  return asker == Asker::Owner ? store->ClearSwitchedOff(kValueName) : Error();
}

}  // namespace

bool Sync(bool on) { return syncSystem(on, Asker::Settings); }
bool Switch(bool on) { return syncSystem(on, Asker::Owner); }

namespace detail {

bool sameCommand(std::string_view got, std::string_view want) {
  got = TrimSpace(got);
  want = TrimSpace(want);
  if (got.empty() || want.empty()) return false;
  if (equalFold(got, want)) return true;
  return equalFold(trimQuotes(got), trimQuotes(want));
}

bool sync(Store* store, const std::function<Result<std::string>()>& executable, bool on, Asker asker) {
  Error err = on ? enable(store, executable, asker) : DisableStore(store);
  if (err) {
    logFailure(err);
    return false;
  }
  if (!on) {
    log::Printf("{} / {}", "Sign-in autostart is off", "已關閉開機自動啟動");
  } else if (auto held = store->SwitchedOff(kValueName); held && *held) {
    log::Printf("{} / {}",
                "Sign-in autostart is turned off in Windows' startup apps settings; the tray menu's switch turns it "
                "on again",
                "開機自動啟動已在 Windows 的啟動應用程式設定中關閉；可用選單中的開關重新開啟");
  } else {
    log::Printf("{} / {}", "Sign-in autostart is on", "已設定開機自動啟動");
  }
  auto exe = executable();
  if (!exe) return false;
  auto enabled = EnabledStore(store, *exe);
  return enabled && *enabled;
}

// Windows keeps no documented format here. Task Manager and Settings write
// twelve bytes: a first byte of 2 (or 6) while the entry may start, 3 (or
// 7) once the owner turned it off, then the time of that change. An odd
// first byte is therefore the mark; anything shorter is none.
bool switchedOffMark(std::string_view value) { return !value.empty() && (static_cast<uint8_t>(value[0]) & 1) != 0; }

bool leaveToServiceManager(Store* store) {
  if (Error err = DisableStore(store)) {
    logFailure(err);
    return false;
  }
  log::Printf("{} / {}",
              "Started by systemd: starting at sign-in is left to the service, and the worker's own sign-in entry "
              "is removed",
              "由 systemd 啟動：登入時是否啟動交給服務決定，已移除本程式自己的登入啟動項目");
  return false;
}

std::vector<std::string> splitCommand(std::string_view command) {
  std::string_view s = TrimSpace(command);
  if (s.empty()) return {};
  std::vector<std::string> argv;
  std::string_view rest;
  if (s.front() == '"') {
    // The program ends at the last quote that a blank or the end follows, so
    // quotes and blanks inside it survive.
    size_t end = std::string_view::npos;
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '"' && (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == '\t')) end = i;
    }
    if (end == std::string_view::npos) return {std::string(s.substr(1))};
    argv.emplace_back(s.substr(1, end - 1));
    rest = s.substr(end + 1);
  } else {
    size_t end = s.find_first_of(" \t");
    argv.emplace_back(s.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  for (std::string& arg : Fields(rest)) argv.push_back(std::move(arg));
  return argv;
}

std::string joinCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  std::string out = quoteProgram(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) out += " " + argv[i];
  return out;
}

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string quoteExecArg(std::string_view arg) {
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// A desktop entry's string value escapes, applied after the Exec quoting.
std::string escapeString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Unknown escapes stay as written: other writers leave the Exec quoting's
// \" and \$ unescaped.
std::string unescapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\', out += c;
    }
  }
  return out;
}

std::string unescapePercent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

bool execBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::string execValue(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteExecArg(argv[i]);
  }
  return escapeString(line);
}

std::optional<std::vector<std::string>> parseExec(std::string_view value) {
  const std::string s = unescapeString(value);
  std::vector<std::string> argv;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && execBlank(s[i])) ++i;
    if (i == s.size()) return argv;
    std::string arg;
    if (s[i] == '"') {
      bool closed = false;
      for (++i; i < s.size(); ++i) {
        if (s[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        if (s[i] == '\\' && i + 1 < s.size() && std::string_view("\"`$\\").find(s[i + 1]) != std::string_view::npos) {
          ++i;
        }
        arg += s[i];
      }
      // A quoted argument is quoted in whole.
      if (!closed || (i < s.size() && !execBlank(s[i]))) return std::nullopt;
    } else {
      while (i < s.size() && !execBlank(s[i])) {
        if (s[i] == '"') return std::nullopt;
        arg += s[i++];
      }
    }
    argv.push_back(unescapePercent(arg));
  }
}

}  // namespace detail

}  // namespace zent::autostart
