// Linux: the XDG autostart directory. Each command is a desktop entry file
// named after it ("ZENT GPU Worker" is zent-gpu-worker.desktop) that desktop
// sessions run at sign-in; no file means no autostart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/files.h"
#include "autostart/autostart.h"
#include "base/text.h"

namespace zent::autostart {

namespace {

namespace fs = std::filesystem;

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that variable is
// unset, empty or not an absolute path (which the XDG rules say to ignore).
Result<fs::path> autostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return fs::path(home) / ".config" / "autostart";
}

std::string fileName(std::string_view name) {
  std::string out = ToLowerASCII(name);
  for (char& c : out) {
    if (c == ' ' || c == '/') c = '-';
  }
  return out + ".desktop";
}

Result<std::optional<std::string>> readFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(ErrnoError("open", p.string(), errno));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", p.string(), e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

struct entryKeys {
  std::optional<std::string> exec;
  bool hidden = false;
  bool disabled = false;
};

// The keys of the [Desktop Entry] group that decide what runs at sign-in.
entryKeys parseEntry(std::string_view text) {
  entryKeys keys;
  bool inMain = false;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inMain || eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    if (key == "Exec") keys.exec = std::string(value);
    if (key == "Hidden") keys.hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") keys.disabled = value == "false";
  }
  return keys;
}

class desktopStore final : public Store {
 public:
  Result<std::optional<std::string>> Get(std::string_view name) override {
    auto dir = autostartDir();
    if (!dir) return Fail(dir.error());
    auto text = readFile(*dir / fileName(name));
    if (!text || !*text) return text;
    entryKeys keys = parseEntry(**text);
    // A hidden or disabled entry does not run: the session treats it as absent.
    if (keys.hidden || keys.disabled) return std::nullopt;
    // An entry without a readable Exec starts nothing: no command.
    auto argv = keys.exec ? detail::parseExec(*keys.exec) : std::nullopt;
    return argv ? detail::joinCommand(*argv) : std::string();
  }

  Error Set(std::string_view name, std::string_view command) override {
    auto dir = autostartDir();
    if (!dir) return dir.error();
    std::vector<std::string> argv = detail::splitCommand(command);
    if (argv.empty()) return Error::New("autostart command is empty");
    // The entry format has no way to write "=" in the program's name.
    if (argv[0].find('=') != std::string::npos) {
      return Errorf("program path {} contains \"=\", which a desktop entry cannot hold", Quote(argv[0]));
    }
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                        "\nExec=" + detail::execValue(argv) + "\n";
    // The XDG rules ask for 0700 on directories they make. A reader sees
    // the old entry or the new one, never a part.
    if (Error err = MkdirAll(*dir, fs::perms::owner_all)) return err;
    return WriteFileAtomically(*dir / fileName(name), entry);
  }

  Error Delete(std::string_view name) override {
    auto dir = autostartDir();
    if (!dir) return dir.error();
    fs::path p = *dir / fileName(name);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", p.string(), errno);
    return {};
  }
};

}  // namespace

Store& SystemStore() {
  static desktopStore store;
  return store;
}

bool StartedByServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && id[0] != '\0';
}

Result<std::string> Executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("readlink /proc/self/exe: {}", ec.message()));
  std::string s = p.string();
  // A program replaced while it runs still names its old file.
  constexpr std::string_view deleted = " (deleted)";
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return s;
}

}  // namespace zent::autostart
