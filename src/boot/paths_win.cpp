// Where the user's files live on Windows, and the few file operations whose
// system calls differ between hosts.
#include <windows.h>

#include <cstdlib>
#include <random>

#include "base/files.h"
#include "boot/boot.h"

namespace zent::boot::detail {

namespace fs = std::filesystem;

zent::Result<std::string> userConfigDir() {
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata == nullptr || *appdata == L'\0') return Fail(Error::New("%AppData% is not defined"));
  return clean(fs::path(appdata));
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
