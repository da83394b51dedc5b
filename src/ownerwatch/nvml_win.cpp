#include <windows.h>

#include "base/utf16.h"
#include "base/winerror.h"
#include "ownerwatch/nvml.h"

namespace zent::ownerwatch::detail {

Result<void*> openLibrary(const std::string& path) {
  // Current drivers install nvml.dll in System32. Searching only there keeps
  // a planted nvml.dll in the current or the program's folder from being
  // loaded into the worker.
  HMODULE library = nullptr;
  if (path.empty()) {
    library = ::LoadLibraryExW(L"nvml.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  } else {
    auto wide = WidenUTF8(path);
    if (!wide) return Fail(wide.error());
    library = ::LoadLibraryExW(wide->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (!library) return Fail(WinError("load", path.empty() ? "nvml.dll" : path, ::GetLastError()));
  return static_cast<void*>(library);
}

void* librarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace zent::ownerwatch::detail
