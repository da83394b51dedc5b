#include "securefile/securefile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "securefile/internal.h"
#include "support/support.h"

namespace zent::securefile {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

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
      EXPECT_EQ(modeOf(p), w.mode);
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

// A file size limit makes the write fail half-way, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_;
};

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
}

TEST(SecurefileTighten, LeavesOwnerOnlyRegularFile) {
  TempDir dir;
  auto p = dir / "f";
  WriteFile(p, "x");
  fs::permissions(p, fs::perms::all);
  ASSERT_FALSE(tighten(p));
  EXPECT_EQ(modeOf(p), 0600);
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
  EXPECT_EQ(modeOf(dir / "target"), 0644) << "changed the link's target";
}

}  // namespace
}  // namespace zent::securefile
