#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sandbox/sandbox.h"
#include "support/support.h"

namespace zent::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Inputs as they lie on disk: what a link leads to, not what it is named,
// decides; only regular files inside the allowed folders pass.
TEST(SandboxPosixTest, InputsAreRegularFilesInsideTheAllowedFolders) {
  TempDir tmp;
  fs::path models = tmp / "models", keys = tmp / "models" / "keys", outside = tmp / "home";
  WriteFile(models / "m.gguf", "GGUF");
  WriteFile(keys / "worker.key", "0x00");
  WriteFile(outside / "worker.key", "0x00");
  fs::create_directories(models / "sub");
  fs::create_symlink(outside / "worker.key", models / "link-out.gguf");
  fs::create_symlink(models / "m.gguf", models / "link-in.gguf");
  fs::create_symlink(outside, models / "dir-out");
  fs::create_symlink("/dev/null", models / "null.gguf");
  ASSERT_EQ(::mkfifo((models / "fifo.gguf").c_str(), 0600), 0);
  const std::vector<std::string> allowed = {models.string()}, own = {keys.string()};

  struct Case {
    std::string path;
    std::string want;  // the resolved path, or the end of the error
  } cases[] = {
      {(models / "m.gguf").string(), (models / "m.gguf").string()},
      {(models / "link-in.gguf").string(), (models / "m.gguf").string()},
      {(models / "link-out.gguf").string(), "outside the folders jobs may read (jobs.input_dirs, and the folder of model_path)"},
      {(models / "dir-out" / "worker.key").string(), "outside the folders jobs may read (jobs.input_dirs, and the folder of model_path)"},
      {(outside / "worker.key").string(), "outside the folders jobs may read (jobs.input_dirs, and the folder of model_path)"},
      {(keys / "worker.key").string(), "inside the worker's own folders"},
      {(models / "null.gguf").string(), "not a regular file"},
      {(models / "fifo.gguf").string(), "not a regular file"},
      {(models / "sub").string(), "not a regular file"},
      {(models / "missing.gguf").string(), "No such file or directory"},
      {"/etc/passwd", "outside the folders jobs may read (jobs.input_dirs, and the folder of model_path)"},
      {(models / "sub" / ".." / ".." / "home" / "worker.key").string(), "climbs out with .."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = CheckInput(c.path, allowed, own);
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().Message().ends_with(c.want)) << got.error().Message();
    }
  }
  // With no allowed folder at all nothing is an input.
  EXPECT_FALSE(CheckInput((models / "m.gguf").string(), {}));
}

}  // namespace
}  // namespace zent::sandbox
