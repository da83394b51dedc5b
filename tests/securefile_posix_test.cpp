#include "securefile/securefile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "securefile/internal.h"
#include "support/posixfiles.h"
#include "support/support.h"

namespace zent::securefile {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::FileSizeLimit;
using testing::ScopedUmask;
using testing::WriteFile;
using testing::ModeOf;

using Writer = Error (*)(const fs::path&, std::string_view);
const struct {
  const char* name;
  Writer write;
  mode_t mode;
} kWriters[] = {{"WriteSecret", WriteSecret, 0600}, {"WritePublic", WritePublic, 0644}};

TEST(Securefile, WritesNewFileWithItsMode) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    ScopedUmask um(mask);
    for (const auto& w : kWriters) {
      SCOPED_TRACE(w.name);
      auto p = dir / (std::string(w.name) + std::to_string(mask));
      ASSERT_FALSE(w.write(p, std::string("key\0data\n", 9)));
      EXPECT_EQ(ReadFile(p), std::string("key\0data\n", 9));
      EXPECT_EQ(ModeOf(p), w.mode);
    }
  }
}

TEST(Securefile, NeverReplacesWhatExists) {
  TempDir dir;
  WriteFile(dir / "file", "old");
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "target", dir / "dangling");
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    for (const char* name : {"file", "dir", "dangling"}) {
      SCOPED_TRACE(name);
      Error err = w.write(dir / name, "new");
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "open " + (dir / name).string() + ": File exists");
    }
    EXPECT_EQ(ReadFile(dir / "file"), "old");
    EXPECT_FALSE(fs::exists(dir / "target")) << "followed the link";
  }
}

TEST(Securefile, MissingDirectoryIsAnError) {
  TempDir dir;
  for (const auto& w : kWriters) {
    Error err = w.write(dir / "no" / "key", "x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "open " + (dir / "no" / "key").string() + ": No such file or directory");
  }
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(Securefile, FailedWriteLeavesNoFile) {
  TempDir dir;
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    auto p = dir / w.name;
    Error err;
    {
      FileSizeLimit limit(10);
      err = w.write(p, std::string(100, 'k'));
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "write " + p.string() + ": File too large");
    EXPECT_FALSE(fs::exists(p));
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a temporary file was left behind";
}

// Creators racing for one name: exactly one wins, and the file holds the
// winner's bytes whole; the others are told the file exists.
TEST(Securefile, RacingCreatorsNeverReplaceEachOther) {
  TempDir dir;
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    auto p = dir / w.name;
    constexpr int kWriters = 8;
    std::vector<Error> errs(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] { errs[i] = w.write(p, std::string(4096, static_cast<char>('a' + i))); });
    }
    for (auto& t : threads) t.join();
    int won = -1;
    for (int i = 0; i < kWriters; ++i) {
      if (!errs[i]) {
        EXPECT_EQ(won, -1) << "two creators succeeded";
        won = i;
      } else {
        EXPECT_EQ(errs[i].Message(), "open " + p.string() + ": File exists");
      }
    }
    ASSERT_NE(won, -1);
    EXPECT_EQ(ReadFile(p), std::string(4096, static_cast<char>('a' + won)));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SecurefileTighten, LeavesOwnerOnlyRegularFile) {
  TempDir dir;
  auto p = dir / "f";
  WriteFile(p, "x");
  fs::permissions(p, fs::perms::all);
  ASSERT_FALSE(tighten(p));
  EXPECT_EQ(ModeOf(p), 0600);
}

TEST(SecurefileTighten, RefusesWhatIsNotAPlainFile) {
  TempDir dir;
  WriteFile(dir / "target", "x");
  fs::permissions(dir / "target", fs::perms(0644));
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "dir");
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"link", (dir / "link").string() + " is not a regular file"},
      {"dir", (dir / "dir").string() + " is not a regular file"},
      {"missing", "lstat " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = tighten(dir / c.name);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(ModeOf(dir / "target"), 0644) << "changed the link's target";
}

}  // namespace
}  // namespace zent::securefile
