#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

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

// Errors that another program's passing hold on a file gives: antivirus
// scanners, the search indexer and backup tools open new and replaced files
// for a moment without FILE_SHARE_DELETE, and a move fails until they let go.
bool heldByAnother(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
}

// The pauses between tries: growing, about 2.5 s in all, so a scanner's
// moment passes while a file that stays locked still fails soon.
constexpr std::chrono::milliseconds kHeldPauses[] = {
    std::chrono::milliseconds(10),  std::chrono::milliseconds(20),  std::chrono::milliseconds(40),
    std::chrono::milliseconds(80),  std::chrono::milliseconds(160), std::chrono::milliseconds(320),
    std::chrono::milliseconds(640), std::chrono::milliseconds(1280)};

// MoveFileExW, tried again while the file is held by another program. 0 or
// the last system error.
DWORD moveRetrying(const fs::path& from, const fs::path& to, DWORD flags) {
  for (auto pause : kHeldPauses) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return 0;
    DWORD e = ::GetLastError();
    if (!heldByAnother(e)) return e;
    std::this_thread::sleep_for(pause);
  }
  return ::MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : ::GetLastError();
}

}  // namespace

std::error_code RenameReplacing(const fs::path& from, const fs::path& to) {
  if (DWORD e = moveRetrying(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::error_code(static_cast<int>(e), std::system_category());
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

int SeekFile(std::FILE* f, int64_t offset, int whence) { return _fseeki64(f, offset, whence); }

int64_t TellFile(std::FILE* f) { return _ftelli64(f); }

namespace detail {

// 255 is NTFS's longest name, in UTF-16 units as path::native() counts.
PathLimits hostPathLimits() { return {MAX_PATH - 1, 255}; }

// Windows keeps no FIFOs among files; a device name (NUL, CON) or a
// directory is told apart by its status before the open.
Result<std::FILE*> openRegular(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::is_directory(st)) return Fail(Errorf("read {}: is a directory", display(path)));
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
    return Fail(Errorf("read {}: not a regular file", display(path)));
  }
  errno = 0;
  std::FILE* f = ::_wfopen(path.c_str(), L"rb");
  if (!f) return Fail(ErrnoError("open", display(path), errno ? errno : EIO));
  return f;
}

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

// The permission bits have no meaning here: the new file takes the access
// rules of opt.security, or else the directory's inheritable ones.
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
    auto* security = static_cast<SECURITY_ATTRIBUTES*>(const_cast<void*>(opt.security));
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  if (DWORD e = moveRetrying(tmp, path, flags)) {
    bool taken = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
    return fail(WinError(taken ? "open" : "rename", name, taken ? ERROR_FILE_EXISTS : e));
  }
  return {};
}

}  // namespace zent
