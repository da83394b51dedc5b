// The download's temporary file on both systems: nothing under the
// destination's name until Publish, nothing left behind when dropped, and a
// rewrite after a refused resume leaves no stale bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/support.h"
#include "tempfile/tempfile.h"

namespace zent::tempfile {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(TempFile, PublishReplacesTheDestinationInOneStep) {
  testing::TempDir dir;
  const fs::path dest = dir.path() / "pkg.zip";
  testing::WriteFile(dest, "old package");

  auto file = TempFile::Create(dir.path().string(), "mirror-");
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_TRUE(fs::path(file->Path()).filename().string().starts_with("mirror-"));
  ASSERT_FALSE(file->Write("partial bytes of a refused resume"));
  ASSERT_FALSE(file->Truncate());
  ASSERT_FALSE(file->Write("new "));
  ASSERT_FALSE(file->Write("package"));
  ASSERT_FALSE(file->Seek(0));
  ASSERT_FALSE(file->Write("NEW"));
  EXPECT_EQ(testing::ReadFile(dest), "old package");  // untouched until Publish

  ASSERT_FALSE(file->Publish(dest.string()));
  EXPECT_EQ(testing::ReadFile(dest), "NEW package");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"pkg.zip"});
#ifndef _WIN32
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0644));
#endif
}

TEST(TempFile, DroppedOrFailedFilesLeaveNothingBehind) {
  testing::TempDir dir;
  {
    auto a = TempFile::Create(dir.path().string(), "mirror-");
    auto b = TempFile::Create(dir.path().string(), "mirror-");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->Path(), b->Path());
    ASSERT_FALSE(a->Write("abandoned"));
    TempFile moved(std::move(*b));  // the moved-from shell must not remove it
    EXPECT_EQ(names(dir.path()).size(), 2u);
    ASSERT_FALSE(moved.Close());
  }
  EXPECT_TRUE(names(dir.path()).empty());

  // A destination that cannot be replaced: the error names both paths and
  // the temporary file goes when dropped.
  const fs::path blocked = dir.path() / "dir-in-the-way";
  fs::create_directories(blocked / "inside");
  {
    auto f = TempFile::Create(dir.path().string(), "mirror-");
    ASSERT_TRUE(f.has_value());
    Error err = f->Publish(blocked.string());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("rename " + f->Path() + " " + blocked.string() + ": ")) << err.Message();
  }
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"dir-in-the-way"});

  auto missing = TempFile::Create((dir.path() / "no" / "such").string(), "mirror-");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("open ")) << missing.error().Message();
}

}  // namespace
}  // namespace zent::tempfile
