// Windows: no cage of the kernel's is built here (see the README's "What a
// paid job can reach" for what one would take); a job's program must be an
// executable, its inputs are checked by their final path, and its
// environment is the allow-listed one.
#include <windows.h>

#include <cwchar>
#include <iterator>

#include "base/text.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "sandbox/internal.h"
#include "sandbox/sandbox.h"

namespace zent::sandbox {

const bool kWindowsHost = true;

namespace {

Support probe() {
  Support s;
  s.missing = "Windows has no cage for paid jobs in this worker (an AppContainer or a user of their own would be one)";
  return s;
}

struct handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The path with every link and junction followed, as C:\..., and whether it
// is a regular file on a disk.
struct finalPath {
  std::string path;
  bool regularFile = false;
};

Result<finalPath> finalPathOf(std::string_view path) {
  auto wpath = WidenUTF8(path);
  if (!wpath) return Fail(wpath.error());
  handle f;
  f.h = ::CreateFileW(wpath->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, ::GetLastError()));
  wchar_t buf[32768];
  DWORD n = ::GetFinalPathNameByHandleW(f.h, buf, static_cast<DWORD>(std::size(buf)), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= std::size(buf)) return Fail(WinError("resolve", path, ::GetLastError()));
  std::wstring_view v(buf, n);
  if (v.starts_with(L"\\\\?\\UNC\\")) return Fail(Errorf("resolve {}: leads to a network share", path));
  if (v.starts_with(L"\\\\?\\")) v.remove_prefix(4);
  BY_HANDLE_FILE_INFORMATION info{};
  finalPath out{NarrowUTF16(v), false};
  out.regularFile = ::GetFileType(f.h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(f.h, &info) &&
                    !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  return out;
}

}  // namespace

const Support& Probe() {
  static const Support support = probe();
  return support;
}

Result<std::shared_ptr<const process::Confinement>> Build(const Policy&, const Support&) {
  return std::shared_ptr<const process::Confinement>();
}

Result<std::string> CheckInput(std::string_view path, const std::vector<std::string>& allowedDirs,
                               const std::vector<std::string>& privateDirs) {
  if (Error err = detail::CheckInputText(path, true)) return Fail(err);
  auto real = finalPathOf(path);
  if (!real) return Fail(Errorf("input {}: {}", Quote(path), real.error()));
  if (!real->regularFile) return Fail(Errorf("input {}: not a regular file", Quote(path)));
  for (const std::string& dir : privateDirs) {
    auto realDir = finalPathOf(dir);
    if (realDir && detail::Inside(real->path, realDir->path, true)) {
      return Fail(Errorf("input {}: inside the worker's own folders", Quote(path)));
    }
  }
  for (const std::string& dir : allowedDirs) {
    auto realDir = finalPathOf(dir);
    if (realDir && detail::Inside(real->path, realDir->path, true)) return real->path;
  }
  return Fail(Errorf("input {}: outside the folders jobs may read (jobs.input_dirs, and the folder of model_path)",
                     Quote(path)));
}

Error CheckProgram(std::string_view program) {
  std::string_view ext = program.substr(program.size() >= 4 ? program.size() - 4 : 0);
  if (EqualFoldASCII(ext, ".exe")) return {};
  return Errorf("{}: a paid job's program must be an .exe (a script would run through cmd.exe)", program);
}

std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> out;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* p = env; p && *p; p += wcslen(p) + 1) out.push_back(NarrowUTF16(p));
  if (env) ::FreeEnvironmentStringsW(env);
  return out;
}

}  // namespace zent::sandbox
