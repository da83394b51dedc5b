// Directories made with their final permissions, files written so that a
// crash never leaves half of one, and reads with a cap.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "support/posixfiles.h"
#include "support/support.h"

namespace zent {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(MkdirAll, EveryNewLevelHasTheModeExistingOnesAreLeftAlone) {
  TempDir dir;
  ScopedUmask um(0);
  fs::create_directory(dir / "kept");
  fs::permissions(dir / "kept", fs::perms(0755));
  ASSERT_FALSE(MkdirAll(dir / "kept" / "a" / "b" / "c", fs::perms(0700)));
  EXPECT_EQ(ModeOf(dir / "kept"), 0755u);
  for (auto p : {dir / "kept" / "a", dir / "kept" / "a" / "b", dir / "kept" / "a" / "b" / "c"}) {
    EXPECT_EQ(ModeOf(p), 0700u) << p;
  }
  EXPECT_FALSE(MkdirAll(dir / "kept" / "a" / "b" / "c", fs::perms(0700))) << "an existing directory is no error";
  {
    ScopedUmask narrow(027);
    ASSERT_FALSE(MkdirAll(dir / "umask", fs::perms(0775)));
    EXPECT_EQ(ModeOf(dir / "umask"), 0750u);
  }
}

TEST(MkdirAll, AFileInTheWayIsAnError) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  for (auto p : {dir / "file", dir / "file" / "below"}) {
    Error err = MkdirAll(p, fs::perms(0700));
    ASSERT_TRUE(err) << p;
    EXPECT_EQ(err.Message(), "mkdir " + (dir / "file").string() + ": not a directory");
  }
}

TEST(MkdirAll, ConcurrentCallersAllSucceed) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::vector<Error> errs(8);
  for (size_t i = 0; i < errs.size(); ++i) {
    threads.emplace_back([&, i] { errs[i] = MkdirAll(dir / "x" / "y" / "z", fs::perms(0700)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));
}

TEST(PathFitsHost, ThePathAndEachNameWithinTheKernelsLimits) {
  auto path = [](size_t names, size_t nameBytes) {
    fs::path p = "/";
    for (size_t i = 0; i < names; ++i) p /= std::string(nameBytes, 'n');
    return p;
  };
  struct Case {
    const char* name;
    fs::path p;
    bool fits;
  } cases[] = {
      {"4095 bytes", path(15, 255) / std::string(4095 - 15 * 256 - 1, 'x'), true},
      {"4096 bytes", path(15, 255) / std::string(4096 - 15 * 256 - 1, 'x'), false},
      {"a name of 255 bytes", path(1, 255), true},
      {"a name of 256 bytes", path(1, 256), false},
      {"relative", fs::path("a") / std::string(255, 'b'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathFitsHost(c.p), c.fits);
  }
}

TEST(WriteFileAtomically, ReplacesWholeWithTheModeAndLeavesNothingBeside) {
  TempDir dir;
  ScopedUmask um(022);
  auto p = dir / "registration.json";
  ASSERT_FALSE(WriteFileAtomically(p, "old", WriteOptions{.mode = fs::perms(0600)}));
  EXPECT_EQ(ReadFile(p), "old");
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_FALSE(WriteFileAtomically(p, std::string("new\0bytes", 9)));
  EXPECT_EQ(ReadFile(p), std::string("new\0bytes", 9));
  EXPECT_EQ(ModeOf(p), 0644u) << "the default mode, narrowed by the umask";
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A write that fails half-way (a full disk) leaves the old file as it was;
// writing in place would have left a part of the new one, or nothing.
TEST(WriteFileAtomically, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  auto p = dir / "autostart.desktop";
  WriteFile(p, "old entry");
  Error err;
  {
    FileSizeLimit limit(10);
    err = WriteFileAtomically(p, std::string(100, 'n'));
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write " + p.string() + ": File too large");
  EXPECT_EQ(ReadFile(p), "old entry");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomically, CreateOnlyNeverReplacesAndTheHookSeesTheFileFirst) {
  TempDir dir;
  auto p = dir / "worker.key";
  fs::path seen;
  WriteOptions once{.mode = fs::perms(0600), .replace = Replace::No, .beforePublish = [&](const fs::path& tmp) {
                      seen = tmp;
                      EXPECT_EQ(ReadFile(tmp), "secret") << "the hook runs on the written file";
                      EXPECT_FALSE(fs::exists(p)) << "the name appeared before the hook ran";
                      return Error();
                    }};
  ASSERT_FALSE(WriteFileAtomically(p, "secret", once));
  EXPECT_EQ(seen.parent_path(), p.parent_path());
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_EQ(ReadFile(p), "secret");

  Error again = WriteFileAtomically(p, "other", WriteOptions{.replace = Replace::No});
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "open " + p.string() + ": File exists");
  EXPECT_EQ(ReadFile(p), "secret");

  // A hook that refuses: nothing appears, nothing is left.
  auto q = dir / "refused";
  Error refused = WriteFileAtomically(q, "x", WriteOptions{.replace = Replace::No, .beforePublish = [](const fs::path&) {
                                                             return Error::New("restrict: no");
                                                           }});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "restrict: no");
  EXPECT_FALSE(fs::exists(q));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomically, AMissingDirectoryIsNamedByTheTarget) {
  TempDir dir;
  auto p = dir / "no" / "config.yaml";
  Error err = WriteFileAtomically(p, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + p.string() + ": No such file or directory");
}

TEST(ReadFileLimited, StopsAtTheCap) {
  TempDir dir;
  WriteFile(dir / "small", std::string(1024, 'k'));
  WriteFile(dir / "big", std::string(1025, 'k'));
  auto small = ReadFileLimited(dir / "small", 1024);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->size(), 1024u);
  // A FIFO's open would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    fs::path path;
    std::string want;
  } cases[] = {
      {dir / "big", "read " + (dir / "big").string() + ": larger than 1024 bytes"},
      // Only regular files are read: a device is refused before a byte of
      // it is, a FIFO before the open could wait.
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir / "fifo", "read " + (dir / "fifo").string() + ": not a regular file"},
      {dir.path(), "read " + dir.path().string() + ": is a directory"},
      {dir / "missing", "open " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadFileLimited(c.path, 1024);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zent
