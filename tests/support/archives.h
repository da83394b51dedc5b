// Archives made by the tests themselves with libarchive's writer: the
// substitute miner package, Rigel and Folding@home client release, and
// hostile archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zent::testing {

struct ArchiveEntry {
  enum Kind { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string content{};
  Kind kind = File;
  unsigned mode = 0644;
  std::string link{};  // target of a link
  // A size declared in the header instead of the content's (the data is
  // then zeros up to it).
  std::optional<int64_t> declared{};
  // A sparse tar entry: the regions (offset, length) that hold data, the
  // content being their bytes in order and everything else of `declared`
  // a hole. One region of length 0 makes the whole entry a hole.
  std::vector<std::pair<int64_t, int64_t>> regions{};
};

enum class ArchiveFormat { Tar, TarGz, TarBz2, Zip };

inline void WriteZeros(archive* a, int64_t count) {
  std::string zeros(1 << 20, '\0');
  for (int64_t left = count; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    archive_write_data(a, zeros.data(), n);
    left -= static_cast<int64_t>(n);
  }
}

// The entry's data. The writer takes a sparse entry's data as the whole
// file and keeps what falls in its regions, so each hole before a region
// is given as zeros.
inline void WriteEntryData(archive* a, const ArchiveEntry& e) {
  if (e.regions.empty()) {
    archive_write_data(a, e.content.data(), e.content.size());
    if (e.declared) WriteZeros(a, *e.declared - static_cast<int64_t>(e.content.size()));
    return;
  }
  int64_t at = 0;
  size_t used = 0;
  for (auto [offset, length] : e.regions) {
    WriteZeros(a, offset - at);
    archive_write_data(a, e.content.data() + used, static_cast<size_t>(length));
    used += static_cast<size_t>(length);
    at = offset + length;
  }
}

inline void WriteArchive(const std::filesystem::path& path, ArchiveFormat format,
                         const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  if (format != ArchiveFormat::Zip) {
    if (format == ArchiveFormat::TarGz) archive_write_add_filter_gzip(a);
    if (format == ArchiveFormat::TarBz2) archive_write_add_filter_bzip2(a);
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  if (archive_write_open_filename(a, path.string().c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, e.declared.value_or(static_cast<int64_t>(e.content.size())));
        for (auto [offset, length] : e.regions) archive_entry_sparse_add_entry(entry, offset, length);
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case ArchiveEntry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == ArchiveEntry::File) WriteEntryData(a, e);
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace zent::testing
