// Unpacking package and Rigel archives, well-formed and hostile, in both
// archive kinds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mining/internal.h"
#include "support/archives.h"
#include "support/support.h"

namespace zent::mining {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::ArchiveFormat;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteArchive;
using testing::WriteFile;

Result<fs::path> unpackAs(ArchiveFormat f, const fs::path& archive, const fs::path& dest, std::string_view want) {
  return f == ArchiveFormat::TarGz ? unpackTarGz(Background(), archive, dest, want) : unpackZip(Background(), archive, dest, want);
}

unsigned permsOf(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

// Every path below `dir`, relative, sorted.
std::vector<std::string> listTree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class Unpack : public ::testing::TestWithParam<ArchiveFormat> {
 protected:
  TempDir tmp;
  fs::path archive() const { return tmp / (GetParam() == ArchiveFormat::TarGz ? "pkg.tar.gz" : "pkg.zip"); }
  fs::path dest() const { return tmp / "out"; }
  Result<fs::path> unpack(const std::vector<ArchiveEntry>& entries, std::string_view want = "start-mining.sh") {
    WriteArchive(archive(), GetParam(), entries);
    return unpackAs(GetParam(), archive(), dest(), want);
  }
};

TEST_P(Unpack, ThePackageLandsInPlaceAndTheLastScriptWins) {
  auto script = unpack({
      {.name = "./", .kind = ArchiveEntry::Dir, .mode = 0755},
      {.name = "pkg/", .kind = ArchiveEntry::Dir, .mode = 0700},
      {.name = "pkg/old/start-mining.sh", .content = "old", .mode = 0644},
      {.name = "pkg//./start-mining.sh", .content = "new", .mode = 0600},
      {.name = "pkg/tools/start-mining.sh.txt", .content = "notes", .mode = 0640},
      {.name = "pkg/a/b/c.txt", .content = "deep"},
  });
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_EQ(*script, fs::absolute(dest()) / "pkg" / "start-mining.sh");
  EXPECT_EQ(ReadFile(*script), "new");
  EXPECT_EQ(ReadFile(dest() / "pkg" / "old" / "start-mining.sh"), "old");
  EXPECT_EQ(ReadFile(dest() / "pkg" / "a" / "b" / "c.txt"), "deep");
  EXPECT_EQ(permsOf(dest() / "pkg" / "tools" / "start-mining.sh.txt"), 0640u);
  // The tar script is made runnable; a zip keeps what the archive says.
  EXPECT_EQ(permsOf(*script), GetParam() == ArchiveFormat::TarGz ? 0755u : 0600u);

  // Unpacking again overwrites the package's files.
  ASSERT_TRUE(unpack({{.name = "pkg/start-mining.sh", .content = "newer"}}));
  EXPECT_EQ(ReadFile(dest() / "pkg" / "start-mining.sh"), "newer");
}

TEST_P(Unpack, NamesThatClimbOutFailTheWholeArchive) {
  const char* names[] = {"../evil", "pkg/../../evil", "/abs/evil", "pkg/a..b", "..", "pkg/./../../evil"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(dest());
    auto script = unpack({{.name = "start-mining.sh", .content = "ok"}, {.name = name, .content = "x"}});
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().Message(), "zent miner archive path is not safe");
    EXPECT_FALSE(fs::exists(tmp / "evil"));
    EXPECT_FALSE(fs::exists("/abs/evil"));
  }
}

TEST_P(Unpack, NoWriteGoesThroughALink) {
  fs::create_directories(tmp / "outside");
  fs::create_directories(dest());
  fs::create_directory_symlink(tmp / "outside", dest() / "planted");
  auto script = unpack({{.name = "planted/start-mining.sh", .content = "x"}});
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().Message(), "zent miner archive path is not safe");
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

TEST_P(Unpack, DeclaredSizeOverTheCapFailsBeforeWriting) {
  auto script = unpack({
      {.name = "start-mining.sh", .content = "ok"},
      {.name = "huge.bin", .declared = maxExtractBytes + (1 << 20)},
  });
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().Message(), "zent miner extract exceeds 268435456 bytes");
  EXPECT_FALSE(fs::exists(dest() / "huge.bin"));
}

std::string repeated(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// A name the host could not hold, or one nested absurdly deep, is refused
// before anything is made: a deep one once made memory grow with the square
// of its depth until the allocation failure ended the worker.
TEST_P(Unpack, NamesTooLongOrTooDeepFailBeforeTouchingTheDisk) {
  struct Case {
    const char* what;
    std::string name;
    ArchiveEntry::Kind kind = ArchiveEntry::File;
  } cases[] = {
      {"a directory 16000 levels deep", repeated("d/", 16000), ArchiveEntry::Dir},
      {"longer than a path may be", repeated("d/", 3000) + "f"},
      {"a name of 256 bytes", "d/" + std::string(256, 'n')},
      {"65 levels", repeated("d/", 64) + "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest());
    auto script = unpack({{.name = "start-mining.sh", .content = "ok"}, {.name = c.name, .content = "x", .kind = c.kind}});
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().Message(), "zent miner archive path is too long");
    EXPECT_FALSE(fs::exists(dest() / "d"));
  }
  // As deep and as long as allowed unpacks.
  std::string deepest = repeated("d/", 63) + std::string(255, 'f');
  fs::remove_all(dest());
  ASSERT_TRUE(unpack({{.name = "start-mining.sh", .content = "ok"}, {.name = deepest, .content = "x"}}));
  EXPECT_EQ(ReadFile(dest() / deepest), "x");
}

TEST_P(Unpack, WithoutTheScript) {
  auto script = unpack({{.name = "readme.txt", .content = "x"}}, "start-mining.bat");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().Message(), "start-mining.bat not in archive");
}

INSTANTIATE_TEST_SUITE_P(Formats, Unpack, ::testing::Values(ArchiveFormat::TarGz, ArchiveFormat::Zip),
                         [](const auto& info) { return info.param == ArchiveFormat::TarGz ? "TarGz" : "Zip"; });

TEST(UnpackTar, LinksAndPlantedLinksAreSkipped) {
  TempDir tmp;
  WriteArchive(tmp / "p.tar.gz", ArchiveFormat::TarGz,
               {
                   {.name = "escape", .kind = ArchiveEntry::Symlink, .link = tmp.path().string()},
                   {.name = "escape/evil", .content = "through the link"},
                   {.name = "hard", .kind = ArchiveEntry::Hardlink, .link = "/etc/passwd"},
                   {.name = "start-mining.sh", .content = "ok"},
               });
  auto script = unpackTarGz(Background(), tmp / "p.tar.gz", tmp / "out", "start-mining.sh");
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_FALSE(fs::is_symlink(tmp / "out" / "escape"));
  EXPECT_EQ(ReadFile(tmp / "out" / "escape" / "evil"), "through the link");
  EXPECT_FALSE(fs::exists(tmp / "evil"));
  EXPECT_EQ(listTree(tmp / "out"), (std::vector<std::string>{"escape", "escape/evil", "start-mining.sh"}));
}

TEST(UnpackTar, ATruncatedStreamLeavesNoHalfFile) {
  TempDir tmp;
  std::string body(200000, 'r');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  WriteArchive(tmp / "p.tar.gz", ArchiveFormat::TarGz, {{.name = "start-mining.sh", .content = body}});
  std::string whole = ReadFile(tmp / "p.tar.gz");
  WriteFile(tmp / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  auto script = unpackTarGz(Background(), tmp / "cut.tar.gz", tmp / "out", "start-mining.sh");
  ASSERT_FALSE(script);
  EXPECT_FALSE(fs::exists(tmp / "out" / "start-mining.sh"));

  WriteFile(tmp / "junk.tar.gz", "this is not gzip");
  EXPECT_FALSE(unpackTarGz(Background(), tmp / "junk.tar.gz", tmp / "out2", "start-mining.sh"));
}

// What a sparse entry leaves out reads as zeros, up to its declared size;
// an entry that is all hole once came out empty.
TEST(UnpackTar, SparseEntriesHaveTheirDeclaredSize) {
  constexpr int64_t kSize = 5 << 20;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> regions;
    std::string content;
  } cases[] = {
      {"all-hole.bin", {{0, 0}}, ""},
      {"middle.bin", {{1000, 4}}, "data"},
      {"ends.bin", {{0, 2}, {kSize - 2, 2}}, "abyz"},
  };
  TempDir tmp;
  std::vector<ArchiveEntry> entries = {{.name = "start-mining.sh", .content = "ok"}};
  for (const auto& c : cases) {
    entries.push_back({.name = c.name, .content = c.content, .declared = kSize, .regions = c.regions});
  }
  WriteArchive(tmp / "p.tar.gz", ArchiveFormat::TarGz, entries);
  auto script = unpackTarGz(Background(), tmp / "p.tar.gz", tmp / "out", "start-mining.sh");
  ASSERT_TRUE(script) << script.error().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want(kSize, '\0');
    size_t at = 0;
    for (auto [offset, length] : c.regions) {
      want.replace(static_cast<size_t>(offset), static_cast<size_t>(length), c.content.substr(at, static_cast<size_t>(length)));
      at += static_cast<size_t>(length);
    }
    EXPECT_TRUE(ReadFile(tmp / "out" / c.name) == want) << "size " << fs::file_size(tmp / "out" / c.name);
  }
}

TEST(MiningFiles, HashFile) {
  TempDir tmp;
  WriteFile(tmp / "f", "abc");
  EXPECT_TRUE(hashFile(tmp / "f", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_FALSE(hashFile(tmp / "f", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ae"));
  EXPECT_FALSE(hashFile(tmp / "missing", ""));
}

}  // namespace
}  // namespace zent::mining
