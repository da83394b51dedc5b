// Small file-system steps shared by modules that keep files under the
// worker's directories: directories made with their final permissions, and
// files written so that a crash or a power cut never leaves half of one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace zent {

// Paths travel through the worker as UTF-8 strings. A std::filesystem::path
// made from a plain std::string reads it in the C runtime's code page on
// Windows, which garbles every name outside ASCII (a user profile named in
// Chinese, say), and its string() throws on such a name; these two read and
// give UTF-8 on every host.
std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string PathToUTF8(const std::filesystem::path& p);
// std::fopen for a UTF-8 path (_wfopen on Windows). The mode takes the
// C runtime's letters; "x" (create only) is honoured on every host.
std::FILE* OpenFile(std::string_view path, const char* mode);
// fseek and ftell with 64-bit offsets on every host: Windows' long is 32
// bits, so the standard pair fails or wraps past 2 GiB there. SeekFile
// returns 0 or -1 as fseek does; TellFile the position or -1.
int SeekFile(std::FILE* f, int64_t offset, int whence);
int64_t TellFile(std::FILE* f);
// Renames `from` to `to`, replacing a file already at `to` in one step on
// every host (std::filesystem::rename on MinGW refuses to replace one). On
// Windows a move that another program's hold on either file refuses
// (sharing violation, access denied) is tried again for a few seconds, as
// WriteFileAtomically's is.
std::error_code RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` with every missing parent. Each new directory gets the
// permission bits `mode` in the same step that makes it (narrowed by the
// umask on POSIX; on Windows it takes its parent's inheritable access
// rules), so no directory on the way is ever open wider for a moment. An
// existing directory is no error, nor one that another task makes meanwhile;
// an existing file is ("mkdir <dir>: not a directory").
Error MkdirAll(const std::filesystem::path& dir, std::filesystem::perms mode);

// Whether this host's file calls can take `p`: the whole path and each name
// in it within the host's limits (PATH_MAX and NAME_MAX bytes on POSIX;
// MAX_PATH and 255 UTF-16 units on Windows, where the worker's paths go
// without the long-path prefix). Names read from outside are measured
// with it before anything is made on the disk.
bool PathFitsHost(const std::filesystem::path& p);

enum class Replace { No, Yes };

struct WriteOptions {
  // The new file's permission bits, narrowed by the umask (POSIX only).
  std::filesystem::perms mode = std::filesystem::perms(0644);
  // Yes replaces what `path` holds. No creates only: anything already at
  // `path`, or put there while this call runs, is left alone and the call
  // fails with "open <path>: File exists".
  Replace replace = Replace::Yes;
  // Runs on the written and flushed temporary file before it takes its
  // final name; an error removes it and is returned as is.
  std::function<Error(const std::filesystem::path& tmp)> beforePublish;
  // Windows: the SECURITY_ATTRIBUTES the temporary file is created with,
  // so that access rules of the caller's hold from the file's first moment;
  // nullptr takes the directory's inheritable rules. Unused elsewhere.
  const void* security = nullptr;
};

// Writes `data` to `path` so that a crash or power cut at any moment leaves
// the old state or the whole new file, never an empty or partial one: the
// bytes go to a new temporary file beside `path` and are flushed to disk,
// the file takes its name (a rename, or a link when nothing may be
// replaced), and the directory is flushed so the name survives too. The
// temporary file is removed on every failure. Errors name `path`:
// "open <path>: ...", "write <path>: ...", "sync <path>: ...",
// "rename <path>: ...". On Windows the final move is retried for a few
// seconds while antivirus, the search indexer or a backup holds the file.
Error WriteFileAtomically(const std::filesystem::path& path, std::string_view data, const WriteOptions& opt = {});

// Reads the whole regular file at `path` when it holds at most `limit`
// bytes. Larger files (and files that grow without end, as /proc's may)
// fail with "read <path>: larger than <limit> bytes" after reading at most
// limit+1 bytes; a directory fails with "read <path>: is a directory", and
// anything else that is not a regular file (a FIFO, whose open would wait
// for a writer for ever, a device such as /dev/zero, a socket) with
// "read <path>: not a regular file", before a byte is read.
Result<std::string> ReadFileLimited(const std::filesystem::path& path, int64_t limit);

namespace detail {
// The host's limits for PathFitsHost, in the units of path::value_type.
struct PathLimits {
  size_t path;  // the whole path, without its terminating NUL
  size_t name;  // one name in it
};
PathLimits hostPathLimits();
// `path` opened for reading in binary mode when it is a regular file, with
// ReadFileLimited's errors; the open itself never waits (on POSIX a FIFO is
// opened without blocking and then refused).
Result<std::FILE*> openRegular(const std::filesystem::path& path);
// One directory level, made with `mode` in one system call. An existing
// entry of any kind reports `exists`.
Error makeDir(const std::filesystem::path& dir, std::filesystem::perms mode, bool& exists);
}  // namespace detail

}  // namespace zent
