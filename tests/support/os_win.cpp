#include <stdlib.h>
#include <windows.h>

#include "support/os.h"

namespace zent::testing::detail {

int ProcessID() { return static_cast<int>(GetCurrentProcessId()); }

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime's copy is what getenv reads; an empty value removes it.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
  SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace zent::testing::detail

namespace zent::testing {

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace zent::testing
