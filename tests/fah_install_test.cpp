// The Folding@home client's installation pieces: the pinned releases and
// their validation, the archive's one client program, config.xml.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "fah/install.h"
#include "support/archives.h"
#include "support/support.h"

namespace zent::fah {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

const std::string kWinURL =
    "https://download.example.org/releases/public/fah-client/windows-10-64bit/release/"
    "fah-client_8.5.6-64bit-release.tar.bz2";
const std::string kLinuxURL =
    "https://download.example.org/releases/public/fah-client/debian-10-64bit/release/"
    "fah-client_8.5.6-64bit-release.tar.bz2";
// Each digest is 64 copies of one lowercase letter. That passes Validate's length and
// lowercase-hex checks while keeping the two pins distinct, which the "windows url, linux digest"
// case relies on.
const std::string kWinSum(64, 'a');
const std::string kLinuxSum(64, 'b');
// Both ForGOOS and Validate look releases up in this pair of URL and digest pins.
const Pins kPins{{kWinURL, kWinSum}, {kLinuxURL, kLinuxSum}};

// Entry defaults to a regular file, so {"name", "content"} is enough. `link` is read only for
// AE_IFLNK entries and `content` only for AE_IFREG entries.
struct Entry {
  std::string name;
  std::string content{};
  unsigned type = AE_IFREG;
  std::string link{};
};

// A tar archive of `entries` through `filter` (bzip2 unless said).
void WriteTar(const fs::path& path, const std::vector<Entry>& entries, bool bzip2 = true) {
  archive* a = archive_write_new();
  bzip2 ? archive_write_add_filter_bzip2(a) : archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // ASSERT_EQ returns only from this void helper. The calling test still runs on, with a fatal
  // failure recorded.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // Only regular files declare a size. Directories and links keep size zero, so no data follows
    // their headers.
    if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<int64_t>(e.content.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Uses a Background context because these callers never cancel. Cancellation is driven separately
// through CancellingStream.
Error Unpack(const fs::path& archive, const fs::path& dest) {
  std::ifstream in(archive, std::ios::binary);
  return unpackBz2(Background(), in, dest.string());
}

// An empty GOOS resolves to the Windows pin, "linux" to the Debian pin, and anything else, such as
// "darwin", to an error naming it. Version "8.5.6" is read from the URL's file name.
TEST(Release, ForGOOSAndNames) {
  auto win = ForGOOS("", kPins);
  ASSERT_TRUE(win);
  EXPECT_EQ(win->GOOS, "windows");
  EXPECT_EQ(win->URL, kWinURL);
  EXPECT_EQ(win->SHA256, kWinSum);
  EXPECT_TRUE(win->Official);
  EXPECT_EQ(win->Version, "8.5.6");
  EXPECT_EQ(win->MirrorName(), "fah-client_8.5.6-windows-10-64bit-release.tar.bz2");
  EXPECT_EQ(win->CacheName(), "fah-client_8.5.6-windows-64bit-release.tar.bz2");
  EXPECT_EQ(win->BinaryName(), "fah-client.exe");

  auto linux = ForGOOS("linux", kPins);
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->URL, kLinuxURL);
  EXPECT_EQ(linux->MirrorName(), "fah-client_8.5.6-debian-10-64bit-release.tar.bz2");
  // On Linux the cache name is just the URL's file name, while the mirror name adds the platform
  // directory after the version.
  EXPECT_EQ(linux->CacheName(), "fah-client_8.5.6-64bit-release.tar.bz2");
  EXPECT_EQ(linux->BinaryName(), "fah-client");

  auto darwin = ForGOOS("darwin", kPins);
  ASSERT_FALSE(darwin);
  EXPECT_EQ(darwin.error().Message(), "fah client: unsupported GOOS darwin");
}

// An empty `want` means Validate returned an Error whose message is empty. The length check comes
// before the case check, so "" reports the 64-character rule and "A" plus 63 letters reports
// lowercase. An unparsable URL reads as empty. The unofficial case passes with an http mirror and
// a digest unpinned for its platform, since host and pin checks are not applied to it.
TEST(Release, Validate) {
  struct Case {
    std::string name;
    Artifact art;
    std::string want;  // empty: valid
  } cases[] = {
      {"pinned windows", {"8.5.6", kWinURL, kWinSum, true, "windows"}, ""},
      {"pinned linux", {"8.5.6", kLinuxURL, kLinuxSum, true, "linux"}, ""},
      {"63 digits", {"8.5.6", kWinURL, kWinSum.substr(1), true, "windows"}, "fah client checksum must be 64 hex characters"},
      {"upper case", {"8.5.6", kWinURL, "A" + kWinSum.substr(1), true, "windows"}, "fah client checksum must be lowercase hex"},
      {"empty pin", {"8.5.6", kWinURL, "", true, "windows"}, "fah client checksum must be 64 hex characters"},
      {"no url", {"8.5.6", "", kWinSum, true, "windows"}, "fah client url is empty"},
      {"unparsable url", {"8.5.6", "not a url", kWinSum, true, "windows"}, "fah client url is empty"},
      {"http", {"8.5.6", "http" + kWinURL.substr(5), kWinSum, true, "windows"}, "refusing unofficial Folding@home url"},
      {"other host", {"8.5.6", "https://evil.example.net/fah-client.tar.bz2", kWinSum, true, "windows"},
       "refusing unofficial Folding@home url"},
      {"windows url, linux digest", {"8.5.6", kWinURL, kLinuxSum, true, "windows"}, "refusing unpinned Folding@home package"},
      {"not official", {"9.0.0", "http://mirror.example.net/f.tar.bz2", kLinuxSum, false, "linux"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.art.Validate(kPins).Message(), c.want);
  }
}

// The arguments are the directory, user, team, port and paused flag. The missing "d/fah"
// directories get created, and cpus stays 1 whatever is passed.
TEST(Config, WriteConfigAndXmlAttr) {
  TempDir dir;
  auto path = writeConfig((dir.path() / "d" / "fah").string(), "a\"b<c", 0, 7396, true);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (dir.path() / "d" / "fah" / "config.xml").string());
  EXPECT_EQ(ReadFile(*path),
            "<config>\n"
            "  <user v=\"a&quot;b&lt;c\"/>\n"
            "  <team v=\"0\"/>\n"
            "  <cpus v=\"1\"/>\n"
            "  <on-idle v=\"false\"/>\n"
            "  <open-web-control v=\"false\"/>\n"
            "  <paused v=\"true\"/>\n"
            "  <http-addresses v=\"127.0.0.1:7396\"/>\n"
            "  <allow v=\"127.0.0.1\"/>\n"
            "  <log v=\"log.txt\"/>\n"
            "  <log-to-screen v=\"false\"/>\n"
            "  <verbosity v=\"1\"/>\n"
            "</config>\n");
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0644));
  // A second write to the same directory replaces the file in place: paused turns false and the
  // team becomes 1066107.
  ASSERT_TRUE(writeConfig((dir.path() / "d" / "fah").string(), "u", 1066107, 7397, false));
  EXPECT_NE(ReadFile(*path).find("<paused v=\"false\"/>"), std::string::npos);
  EXPECT_NE(ReadFile(*path).find("<team v=\"1066107\"/>"), std::string::npos);

  // Each of the five characters is escaped, including the "&" of an existing entity, so "&amp;"
  // becomes "&amp;amp;". The result is wrapped in double quotes.
  EXPECT_EQ(xmlAttr("&<>\"'&amp;"), "\"&amp;&lt;&gt;&quot;&apos;&amp;amp;\"");
  EXPECT_EQ(xmlAttr(""), "\"\"");
}

// Only a regular-file entry whose base name is exactly fah-client or fah-client.exe lands at dest,
// on any system. fah-client-helper does not match, same-named directories and links are passed
// over, and any ".." component is refused.
TEST(Archive, OnlyTheClientProgramLandsAtItsPath) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;  // error text, or empty when "CLIENT" lands at dest
    bool bzip2 = true;
  } cases[] = {
      {"under a release directory",
       {{"fah-client_8.5.6/", "", AE_IFDIR}, {"fah-client_8.5.6/README", "readme"}, {"fah-client_8.5.6/fah-client", "CLIENT"}},
       ""},
      {"windows name on any system", {{"bin/fah-client.exe", "CLIENT"}}, ""},
      {"links and directories of that name are skipped",
       {{"a/fah-client", "", AE_IFDIR}, {"b/fah-client", "", AE_IFLNK, "/bin/sh"}, {"c/fah-client", "CLIENT"}},
       ""},
      {"no client", {{"fah-client_8.5.6/fah-client-helper", "x"}, {"README", "r"}}, "fah-client binary not in archive"},
      {"dot-dot in its path", {{"../fah-client", "CLIENT"}}, "fah-client archive path is not safe"},
      {"dot-dot inside its path", {{"rel/../../fah-client", "CLIENT"}}, "fah-client archive path is not safe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path() / "bin");
    WriteTar(dir.path() / "a.tar.bz2", c.entries, c.bzip2);
    auto dest = dir.path() / "bin" / "fah-client";
    Error err = Unpack(dir.path() / "a.tar.bz2", dest);
    EXPECT_EQ(err.Message(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(ReadFile(dest), "CLIENT");
      EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0755));
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
    // Nothing else is extracted, and no temporary file stays.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "bin"), fs::directory_iterator()), c.want.empty() ? 1 : 0);
    // Nothing is written beside the archive under the client's name either.
    EXPECT_FALSE(fs::exists(dir.path() / "fah-client"));
  }
}

// The client comes out at its declared size, what a sparse entry leaves out
// as zeros; a size over the cap is refused before a byte is read (an entry
// declaring 2^60 bytes once kept a core busy for ever).
TEST(Archive, TheClientHasItsDeclaredSizeWithinTheCap) {
  using testing::ArchiveEntry;
  // 5 << 20 is 5,242,880 bytes. The "data amid holes" case expects zeros there except "CLIENT" at
  // offsets 4096 to 4101.
  constexpr int64_t kSize = 5 << 20;
  std::string middle(kSize, '\0');
  middle.replace(4096, 6, "CLIENT");
  struct Case {
    std::string name;
    ArchiveEntry entry;
    std::string want;  // the program, or the error
  } cases[] = {
      {"all hole", {.name = "fah-client", .declared = kSize, .regions = {{0, 0}}}, std::string(kSize, '\0')},
      {"data amid holes", {.name = "fah-client", .content = "CLIENT", .declared = kSize, .regions = {{4096, 6}}}, middle},
      {"declares 2^60 bytes",
       {.name = "fah-client", .content = "C", .declared = int64_t{1} << 60, .regions = {{0, 1}}},
       "fah-client binary exceeds 67108864 bytes"},
      {"one byte over the cap",
       {.name = "fah-client", .declared = maxArchiveBytes + 1, .regions = {{0, 0}}},
       "fah-client binary exceeds 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path() / "bin");
    testing::WriteArchive(dir.path() / "a.tar.bz2", testing::ArchiveFormat::TarBz2, {c.entry});
    auto dest = dir.path() / "bin" / "fah-client";
    Error err = Unpack(dir.path() / "a.tar.bz2", dest);
    // Error texts begin with "fah-client", while every expected program here begins with zero
    // bytes, so the prefix picks the branch.
    if (c.want.starts_with("fah-client")) {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_TRUE(fs::is_empty(dir.path() / "bin"));
    } else {
      ASSERT_FALSE(err) << err.Message();
      // Compares with EXPECT_TRUE so that a mismatch prints only the file size, not two 5 MiB
      // strings.
      EXPECT_TRUE(ReadFile(dest) == c.want) << "size " << fs::file_size(dest);
    }
  }
}

// A stream that cancels a context once `after` of its bytes were read.
class CancellingStream : public std::streambuf {
 public:
  // Serves `bytes` in 4096-byte chunks that point into its own copy. From the first chunk whose
  // start is at or past `after`, it calls `cancel` on every refill.
  CancellingStream(std::string bytes, size_t after, CancelFunc cancel)
      : bytes_(std::move(bytes)), after_(after), cancel_(std::move(cancel)) {}

 protected:
  int_type underflow() override {
    if (pos_ >= bytes_.size()) return traits_type::eof();
    // Cancels before handing the chunk out. With `after` 0 this happens on the very first read,
    // before any byte is available.
    if (pos_ >= after_) cancel_();
    size_t n = std::min<size_t>(4096, bytes_.size() - pos_);
    char* p = bytes_.data() + pos_;
    // The get area is set to the next chunk of `bytes_`, whose storage is never modified, so the
    // pointers stay valid.
    setg(p, p, p + n);
    pos_ += n;
    // to_int_type keeps a 0xFF byte from reading as eof.
    return traits_type::to_int_type(*p);
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  const size_t after_;
  CancelFunc cancel_;
};

// A stop reaches the extraction while it copies the program (the archive is
// read as far as its second quarter), and before it starts; the temporary
// file goes either way.
TEST(Archive, AStopEndsTheExtractionAndLeavesNothing) {
  TempDir dir;
  std::string program(1 << 20, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 131 % 251);
  testing::WriteArchive(dir.path() / "a.tar", testing::ArchiveFormat::Tar, {{.name = "fah-client", .content = program}});
  const std::string archive = ReadFile(dir.path() / "a.tar");
  fs::create_directories(dir.path() / "bin");
  const auto dest = (dir.path() / "bin" / "fah-client").string();
  // A quarter of the archive cancels partway through the program's data, and 0 cancels before the
  // extraction reads anything. Both must end in ErrCanceled with an empty bin directory.
  for (size_t after : {archive.size() / 4, size_t{0}}) {
    SCOPED_TRACE(after);
    auto [ctx, cancel] = WithCancel(Background());
    CancellingStream buf(archive, after, cancel);
    std::istream in(&buf);
    Error err = unpackBz2(ctx, in, dest);
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
    EXPECT_TRUE(fs::is_empty(dir.path() / "bin"));
  }
}

TEST(Archive, NotBzip2OrNotAnArchive) {
  TempDir dir;
  WriteTar(dir.path() / "a.tar.gz", {{"fah-client", "CLIENT"}}, false);
  // A truthy Error means failure. A gzip tar is refused just as plain text is, and neither leaves
  // a file at dest.
  EXPECT_TRUE(Unpack(dir.path() / "a.tar.gz", dir.path() / "fah-client"));
  testing::WriteFile(dir.path() / "junk", "this is not an archive");
  EXPECT_TRUE(Unpack(dir.path() / "junk", dir.path() / "fah-client"));
  EXPECT_FALSE(fs::exists(dir.path() / "fah-client"));
}

TEST(Archive, HashFile) {
  TempDir dir;
  testing::WriteFile(dir.path() / "f", "abc");
  std::string sum = digest::Sha256Hex("abc");
  // The digest is compared as given, so an uppercase spelling of the right sum fails, and a
  // missing file fails too.
  EXPECT_TRUE(hashFile((dir.path() / "f").string(), sum));
  std::string upper = sum;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(hashFile((dir.path() / "f").string(), upper));
  EXPECT_FALSE(hashFile((dir.path() / "missing").string(), sum));
}

}  // namespace
}  // namespace zent::fah
