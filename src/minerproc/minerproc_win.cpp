#include <windows.h>

#include "base/utf16.h"
#include "minerproc/minerproc.h"

namespace zent::minerproc {

std::string_view StopScriptName() { return "stop-mining.bat"; }

process::Options StartScriptCmd(const std::filesystem::path& script, const std::filesystem::path& dir) {
  // cmd.exe /c call <script>, the path quoted by the usual rules; no console
  // window, a new process group, the window hidden.
  process::Options o;
  o.program = "cmd.exe";
  o.args = {"/c", "call", NarrowUTF16(script.wstring())};
  o.dir = NarrowUTF16(dir.wstring());
  o.window = process::Window::Hidden;
  o.group = process::Group::New;
  return o;
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return {};
  return NarrowUTF16(std::wstring_view(buf, n));
}

}  // namespace zent::minerproc
