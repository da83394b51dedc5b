#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <system_error>

#include "base/utf16.h"
#include "base/winerror.h"
#include "console/console.h"
#include "console/os.h"

namespace zent::console {

namespace detail {

namespace {
HANDLE h(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

Result<std::unique_ptr<File>> File::OpenAppend(const std::string& path) {
  auto wide = WidenUTF8(path);
  if (!wide) return Fail(Wrapf(wide.error(), "open {}: {}", path, wide.error()));
  // Appending only, and shared so that the user can open the log while the
  // worker writes it.
  HANDLE f = CreateFileW(wide->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
  return std::unique_ptr<File>(new File(reinterpret_cast<intptr_t>(f)));
}

File::~File() { CloseHandle(h(handle_)); }

std::optional<int64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h(handle_), &size)) return std::nullopt;
  return static_cast<int64_t>(size.QuadPart);
}

void File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!WriteFile(h(handle_), bytes.data(), chunk, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

void File::Sync() { FlushFileBuffers(h(handle_)); }

void RemoveFile(const std::string& path) {
  if (auto wide = WidenUTF8(path)) DeleteFileW(wide->c_str());
}

bool RenameFile(const std::string& from, const std::string& to) {
  auto wfrom = WidenUTF8(from);
  auto wto = WidenUTF8(to);
  return wfrom && wto && MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool StderrIsNewFile() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE || GetFileType(err) != FILE_TYPE_DISK) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(err, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  LARGE_INTEGER zero{}, pos{}, size{};
  if (!SetFilePointerEx(err, zero, &pos, FILE_CURRENT) || pos.QuadPart != 0) return false;
  return GetFileSizeEx(err, &size) && size.QuadPart == 0;
}

}  // namespace detail

namespace {

// The console's code pages before the worker changed them; 0 while none
// are to be given back.
struct savedCodePages {
  std::mutex mu;
  UINT input = 0;
  UINT output = 0;
  bool remembered = false;
};

savedCodePages& saved() {
  static savedCodePages* s = new savedCodePages;  // read at exit
  return *s;
}

}  // namespace

void EnableUTF8() {
  auto& s = saved();
  {
    std::lock_guard lock(s.mu);
    if (!s.remembered) {
      s.remembered = true;
      // 0 without a console: nothing to give back.
      s.input = GetConsoleCP();
      s.output = GetConsoleOutputCP();
      std::atexit(RestoreCodePages);
    }
  }
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void RestoreCodePages() {
  auto& s = saved();
  std::lock_guard lock(s.mu);
  if (s.output != 0) SetConsoleOutputCP(std::exchange(s.output, 0));
  if (s.input != 0) SetConsoleCP(std::exchange(s.input, 0));
}

bool Background() { return GetConsoleWindow() == nullptr; }

}  // namespace zent::console
