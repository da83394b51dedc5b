// The steps of taking a release that every system shares: reading the
// worker out of the release archive (from the network: hostile until
// proven otherwise, even signed), and swapping executables so that a crash
// at any moment leaves a worker that starts.
#include <archive.h>
#include <archive_entry.h>

#include <fstream>

#include "base/files.h"
#include "digest/digest.h"
#include "unpack/unpack.h"
#include "update/update.h"

namespace zent::update {

namespace fs = std::filesystem;

namespace {

// The worker executable is some tens of megabytes; anything far larger in
// its place is not one.
constexpr int64_t kMaxWorkerBytes = 256 << 20;

// "zent-gpu-worker" or "<dir>/zent-gpu-worker", nothing that climbs or
// starts at the root.
bool isWorkerEntry(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  size_t slash = name.find('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
  std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (dir == ".." || dir == "." || (slash != std::string_view::npos && dir.empty())) return false;
  return file == "zent-gpu-worker";
}

Result<std::string> readEntry(const Context& ctx, archive* a, int64_t size) {
  if (size <= 0 || size > kMaxWorkerBytes) return Fail(Errorf("release archive: zent-gpu-worker has {} bytes", size));
  unpack::EntryData data(ctx, a, size);
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[1 << 16];
  for (;;) {
    auto n = data.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Error archiveError(archive* a) { return Wrapf(unpack::ArchiveError(a), "release archive: {}", unpack::ArchiveError(a)); }

Result<std::string> findWorker(const Context& ctx, const fs::path& path) {
  unpack::ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), PathToUTF8(path).c_str(), 1 << 16) != ARCHIVE_OK) {
    return Fail(archiveError(a.get()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Fail(Error::New("release archive: no zent-gpu-worker in it"));
    if (r != ARCHIVE_OK) return Fail(archiveError(a.get()));
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && archive_entry_filetype(entry) == AE_IFREG && isWorkerEntry(name)) {
      return readEntry(ctx, a.get(), archive_entry_size(entry));
    }
  }
}

}  // namespace

bool ListedByPackage(const fs::path& dpkgList, const fs::path& exe) {
  std::ifstream in(dpkgList);
  const std::string want = PathToUTF8(exe.lexically_normal());
  for (std::string line; std::getline(in, line);) {
    if (line == want) return true;
  }
  return false;
}

Error ExtractWorker(const Context& ctx, const fs::path& archivePath, const fs::path& dest) {
  auto bytes = unpack::Guarded("release archive", [&] { return findWorker(ctx, archivePath); });
  if (!bytes) return bytes.error();
  WriteOptions exec;
  exec.mode = fs::perms(0755);
  return WriteFileAtomically(dest, *bytes, exec);
}

Result<std::string> FileSHA256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("read {}: cannot open it", PathToUTF8(path)));
  digest::Sha256Hasher hasher;
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return Fail(Errorf("read {}: read error", PathToUTF8(path)));
  auto hash = hasher.Final();
  return digest::Hex(hash);
}

fs::path PreviousOf(const fs::path& exe) {
  fs::path p = exe;
  p.replace_filename(exe.stem().u8string() + u8".previous" + exe.extension().u8string());
  return p;
}

Error Restart::WaitOutPaidJob(const Context& ctx) const {
  if (hold) hold(true);
  while (busy()) {
    if (!SleepCtx(ctx, std::chrono::seconds(1))) {
      Resume();
      return ctx.Err();
    }
  }
  return {};
}

void Restart::Resume() const {
  if (hold) hold(false);
}

Error CopyReplacing(const fs::path& from, const fs::path& to) {
  fs::path copy = to;
  copy += ".new";
  std::error_code ec;
  fs::copy_file(from, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) ec = RenameReplacing(copy, to);
  if (!ec) return {};
  std::error_code ignored;
  fs::remove(copy, ignored);
  return Errorf("copy {} to {}: {}", PathToUTF8(from), PathToUTF8(to), ec.message());
}

Error Swap(const fs::path& exe, const fs::path& staged) {
  const fs::path previous = PreviousOf(exe);
  fs::path kept = previous;
  kept += ".new";
  std::error_code ec;
  fs::remove(kept, ec);
  // The running executable keeps its bytes under a second name; an older
  // previous one goes only once this one is complete.
  fs::create_hard_link(exe, kept, ec);
  if (ec) fs::copy_file(exe, kept, fs::copy_options::overwrite_existing, ec);
  if (ec) return Errorf("keep {}: {}", PathToUTF8(previous), ec.message());
  if (auto err = RenameReplacing(kept, previous)) return Errorf("keep {}: {}", PathToUTF8(previous), err.message());
  if (auto err = RenameReplacing(staged, exe)) return Errorf("replace {}: {}", PathToUTF8(exe), err.message());
  return {};
}

}  // namespace zent::update
