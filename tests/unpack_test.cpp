// What the unpackers share: an entry's data read as its header declares
// it, a stop reaching the middle of an entry, and exceptions kept inside.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/archives.h"
#include "support/support.h"
#include "unpack/unpack.h"

namespace zent::unpack {
namespace {

using testing::ArchiveEntry;
using testing::ArchiveFormat;
using testing::TempDir;

// An archive of one entry, opened and positioned at it.
class OpenArchive {
 public:
  explicit OpenArchive(const ArchiveEntry& entry) {
    testing::WriteArchive(tmp_ / "a.tar", ArchiveFormat::Tar, {entry});
    archive_read_support_format_tar(a_.get());
    if (archive_read_open_filename(a_.get(), (tmp_ / "a.tar").string().c_str(), 10240) != ARCHIVE_OK ||
        archive_read_next_header(a_.get(), &entry_) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a_.get()));
    }
  }
  archive* get() const { return a_.get(); }
  int64_t size() const { return archive_entry_size(entry_); }

 private:
  TempDir tmp_;
  ArchivePtr a_{archive_read_new()};
  archive_entry* entry_ = nullptr;
};

// Everything EntryData gives, read in small pieces that straddle the
// blocks and holes.
Result<std::string> readAll(EntryData& data) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = data.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(EntryData, HolesReadAsZerosUpToTheDeclaredSize) {
  constexpr int64_t kSize = 100000;
  std::string plain(kSize, 'p');
  std::string sparse(kSize, '\0');
  sparse.replace(5000, 3, "abc");
  sparse.replace(70000, 2, "yz");
  struct Case {
    const char* name;
    ArchiveEntry entry;
    std::string want;
  } cases[] = {
      {"plain", {.name = "f", .content = plain}, plain},
      {"all hole", {.name = "f", .declared = kSize, .regions = {{0, 0}}}, std::string(kSize, '\0')},
      {"data between holes", {.name = "f", .content = "abcyz", .declared = kSize, .regions = {{5000, 3}, {70000, 2}}},
       sparse},
      {"empty", {.name = "f"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenArchive a(c.entry);
    EntryData data(Background(), a.get(), a.size());
    auto got = readAll(data);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == c.want) << got->size() << " bytes";
  }
}

TEST(EntryData, DataOtherThanDeclaredIsAnError) {
  OpenArchive a({.name = "f", .content = "0123456789"});
  EntryData shorter(Background(), a.get(), 4);
  auto got = readAll(shorter);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "archive entry holds more than its declared 4 bytes");

  OpenArchive b({.name = "f", .content = "0123456789"});
  EntryData longer(Background(), b.get(), 20);
  got = readAll(longer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "archive entry holds 10 of its declared 20 bytes");
}

// An entry that is all hole costs the archive nothing and the reader only
// time: a stop must end it in the middle.
TEST(EntryData, AStopEndsAnEntryInTheMiddle) {
  OpenArchive a({.name = "f", .declared = int64_t{1} << 40, .regions = {{0, 0}}});
  auto [ctx, cancel] = WithCancel(Background());
  EntryData data(ctx, a.get(), a.size());
  char buf[4096];
  ASSERT_TRUE(data.Read(buf, sizeof buf));
  cancel();
  auto n = data.Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrCanceled));
}

TEST(Guarded, ExceptionsBecomeErrors) {
  Error err = Guarded("unpack", []() -> Error { throw std::bad_alloc(); });
  EXPECT_EQ(err.Message(), "unpack: out of memory");
  Result<int> r = Guarded("unpack", []() -> Result<int> { throw std::length_error("too long"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unpack: too long");
  EXPECT_EQ(Guarded("unpack", []() -> Result<int> { return 7; }).value(), 7);
}

}  // namespace
}  // namespace zent::unpack
