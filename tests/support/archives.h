// Archives made by the tests themselves with libarchive's writer: the
// substitute miner package, Rigel and Folding@home client release, and
// hostile archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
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
};

enum class ArchiveFormat { TarGz, TarBz2, Zip };

inline void WriteArchive(const std::filesystem::path& path, ArchiveFormat format,
                         const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  if (format == ArchiveFormat::TarGz || format == ArchiveFormat::TarBz2) {
    if (format == ArchiveFormat::TarGz) {
      archive_write_add_filter_gzip(a);
    } else {
      archive_write_add_filter_bzip2(a);
    }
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
    if (e.kind == ArchiveEntry::File) {
      archive_write_data(a, e.content.data(), e.content.size());
      if (e.declared && *e.declared > static_cast<int64_t>(e.content.size())) {
        std::string zeros(1 << 20, '\0');
        for (int64_t left = *e.declared - static_cast<int64_t>(e.content.size()); left > 0;) {
          size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
          archive_write_data(a, zeros.data(), n);
          left -= static_cast<int64_t>(n);
        }
      }
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace zent::testing
