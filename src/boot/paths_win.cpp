// Where the user's files live on Windows, and the few file operations whose
// system calls differ between hosts.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <random>

#include "base/files.h"
#include "base/winerror.h"
#include "boot/boot.h"

namespace zent::boot::detail {

namespace fs = std::filesystem;

// The roaming application-data folder as the shell knows it, in UTF-16, so
// a user name outside the ANSI code page reaches the path intact, and set
// even where %APPDATA% is not (a service, a stripped environment).
zent::Result<std::string> userConfigDir() {
  PWSTR folder = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder);
  std::wstring path = SUCCEEDED(hr) && folder ? folder : L"";
  ::CoTaskMemFree(folder);
  if (FAILED(hr) || path.empty()) {
    return Fail(Errorf("%AppData% is not defined: {}", WinErrorText(static_cast<DWORD>(hr))));
  }
  return clean(fs::path(path));
}

std::optional<std::string> stableExeDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  fs::path exe(buf);
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) resolved = exe;
  return clean(resolved.parent_path());
}

bool writable(const std::string& dir) {
  std::random_device rd;
  fs::path name = PathFromUTF8(dir) / fmt::format(".zent-write-check-{:08x}{:08x}", rd(), rd());
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return DeleteFileW(name.c_str()) != 0;
}

void gmtimeUTC(std::time_t t, std::tm& out) { gmtime_s(&out, &t); }

}  // namespace zent::boot::detail
