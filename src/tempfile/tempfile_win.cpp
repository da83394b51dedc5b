#include <windows.h>

#include <random>

#include "base/files.h"
#include "base/utf16.h"
#include "base/winerror.h"
#include "tempfile/tempfile.h"

namespace zent::tempfile {

namespace {

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Six characters from a-z0-9, as mkstemp gives on Linux. The name only has
// to be unused: CREATE_NEW refuses one that exists and another is drawn.
std::string randomSuffix(std::mt19937_64& rng) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(6, 'a');
  for (auto& c : s) c = kChars[rng() % kChars.size()];
  return s;
}

}  // namespace

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ ::GetCurrentProcessId());
  const std::string base = (dir.empty() ? std::string(".") : dir) + "\\" + std::string(prefix);
  DWORD last = ERROR_FILE_EXISTS;
  std::string path;
  for (int attempt = 0; attempt < 100 && last == ERROR_FILE_EXISTS; ++attempt) {
    path = base + randomSuffix(rng);
    auto wide = WidenUTF8(path);
    if (!wide) return Fail(Wrapf(wide.error(), "open {}: {}", path, wide.error()));
    // Others may read and delete it while it is written (a virus scanner
    // does), never write it. Not inherited by the children the worker starts.
    HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile(reinterpret_cast<std::intptr_t>(h), path);
    last = ::GetLastError();
  }
  return Fail(WinError("open", path, last));
}

TempFile::TempFile(TempFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)), published_(o.published_) {
  o.handle_ = -1;
  o.published_ = true;  // the moved-from shell owns nothing
}

TempFile::~TempFile() {
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
  if (!published_ && !path_.empty()) {
    if (auto wide = WidenUTF8(path_)) ::DeleteFileW(wide->c_str());
  }
}

Error TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(handleOf(handle_), data.data(), chunk, &written, nullptr)) {
      return WinError("write", path_, ::GetLastError());
    }
    data.remove_prefix(written);
  }
  return {};
}

Error TempFile::Seek(int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(handleOf(handle_), to, nullptr, FILE_BEGIN)) {
    return WinError("seek", path_, ::GetLastError());
  }
  return {};
}

Error TempFile::Truncate() {
  if (Error err = Seek(0)) return err;
  if (!::SetEndOfFile(handleOf(handle_))) return WinError("truncate", path_, ::GetLastError());
  return {};
}

Error TempFile::Close() {
  if (handle_ == -1) return {};
  BOOL ok = ::CloseHandle(handleOf(handle_));
  handle_ = -1;
  if (!ok) return WinError("close", path_, ::GetLastError());
  return {};
}

Error TempFile::Publish(const std::string& dest) {
  if (Error err = Close()) return err;
  if (!WidenUTF8(path_) || !WidenUTF8(dest)) return Errorf("rename {} {}: not valid UTF-8", path_, dest);
  // Written through, and retried while a scanner holds the file: the new
  // name is on disk when Publish returns.
  if (std::error_code ec = RenameReplacing(PathFromUTF8(path_), PathFromUTF8(dest))) {
    return Errorf("rename {} {}: {}", path_, dest, WinErrorText(static_cast<DWORD>(ec.value())));
  }
  published_ = true;
  return {};
}

}  // namespace zent::tempfile
