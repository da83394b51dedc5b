#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf16.h"
#include "base/winerror.h"

namespace zent {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) { return NarrowUTF16(path.native()); }

fs::path tempBeside(const fs::path& path) {
  std::random_device rd;
  uint64_t r = (uint64_t{rd()} << 32) | rd();
  std::string suffix = fmt::format(".{:016x}.tmp", r);
  return path.parent_path() / (L"." + path.filename().wstring() + std::wstring(suffix.begin(), suffix.end()));
}

// 0 or the system error of the failed write.
DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return ::GetLastError();
    data.remove_prefix(written);
  }
  return 0;
}

}  // namespace

std::error_code RenameReplacing(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  }
  return {};
}

std::FILE* OpenFile(std::string_view path, const char* mode) {
  auto wide = WidenUTF8(path);
  if (!wide) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m(mode);
  const bool createOnly = m.find('x') != std::string::npos;
  std::erase(m, 'x');
  if (!createOnly) return _wfopen(wide->c_str(), std::wstring(m.begin(), m.end()).c_str());
  // The C runtime that MinGW links knows no "x": the file is made with
  // CREATE_NEW and handed to it.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    errno = (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) ? EEXIST : e == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return nullptr;
  }
  int flags = _O_WRONLY | (m.find('b') != std::string::npos ? _O_BINARY : _O_TEXT);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, m.c_str());
  if (f == nullptr) _close(fd);
  return f;
}

namespace detail {

// 255 is NTFS's longest name, in UTF-16 units as path::native() counts.
PathLimits hostPathLimits() { return {MAX_PATH - 1, 255}; }

// `mode` has no meaning here: a new directory takes its parent's inheritable
// access rules.
Error makeDir(const fs::path& dir, fs::perms, bool& exists) {
  exists = false;
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
  DWORD e = ::GetLastError();
  exists = e == ERROR_ALREADY_EXISTS;
  return WinError("mkdir", display(dir), e);
}

}  // namespace detail

// The permission bits have no meaning here: the new file takes the
// directory's inheritable access rules (beforePublish may replace them).
// MOVEFILE_WRITE_THROUGH returns only once the move is on disk, which
// stands in for flushing the directory.
Error WriteFileAtomically(const fs::path& path, std::string_view data, const WriteOptions& opt) {
  const std::string name = display(path);
  if (opt.replace == Replace::No && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return WinError("open", name, ERROR_FILE_EXISTS);
  }
  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = tempBeside(path);
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return WinError("open", name, ::GetLastError());

  auto fail = [&](Error err) {
    ::DeleteFileW(tmp.c_str());
    return err;
  };
  Error err;
  if (DWORD e = writeAll(h, data)) err = WinError("write", name, e);
  if (!err && !::FlushFileBuffers(h)) err = WinError("sync", name, ::GetLastError());
  if (!::CloseHandle(h) && !err) err = WinError("close", name, ::GetLastError());
  if (err) return fail(err);
  if (opt.beforePublish) {
    if (Error hook = opt.beforePublish(tmp)) return fail(hook);
  }
  DWORD flags = MOVEFILE_WRITE_THROUGH | (opt.replace == Replace::Yes ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), flags)) {
    DWORD e = ::GetLastError();
    bool taken = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
    return fail(WinError(taken ? "open" : "rename", name, taken ? ERROR_FILE_EXISTS : e));
  }
  return {};
}

}  // namespace zent
