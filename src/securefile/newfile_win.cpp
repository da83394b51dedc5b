#include <windows.h>

#include "base/utf16.h"
#include "base/winerror.h"
#include "securefile/internal.h"

namespace zent::securefile {

namespace {

std::string display(const std::filesystem::path& path) { return NarrowUTF16(path.native()); }

HANDLE handleOf(newFile f) { return reinterpret_cast<HANDLE>(f.native); }

}  // namespace

// `mode` has no meaning here: a new file takes the directory's inheritable
// access rules, which tighten replaces for secrets.
Result<newFile> createNew(const std::filesystem::path& path, unsigned mode) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open", display(path), ::GetLastError()));
  return newFile{reinterpret_cast<std::intptr_t>(h)};
}

Error writeAll(newFile f, const std::filesystem::path& path, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(handleOf(f), data.data(), chunk, &written, nullptr)) {
      return WinError("write", display(path), ::GetLastError());
    }
    data.remove_prefix(written);
  }
  return {};
}

Error closeFile(newFile f, const std::filesystem::path& path) {
  if (!::CloseHandle(handleOf(f))) return WinError("close", display(path), ::GetLastError());
  return {};
}

}  // namespace zent::securefile
