// Where the driver's own nvml.dll is loaded from on Windows: the system
// folder and nowhere else. The tests' stand-in is copied into the Wine
// prefix's System32 for one test and into the current folder for another.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ownerwatch/nvml.h"
#include "support/support.h"

namespace zent::ownerwatch {
namespace {

namespace fs = std::filesystem;

fs::path standin() { return (testing::BuildDir() / "tests" / "nvml" / "nvml.dll").make_preferred(); }

fs::path systemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

class SystemNVML : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteFile(dir / "nvml.txt", "version 12.535-system\n"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove(systemFolder() / "nvml.dll", ec);
  }
  testing::TempDir dir;
  testing::ScopedEnv script{"ZENT_NVML_SCRIPT", (dir / "nvml.txt").string()};
};

TEST_F(SystemNVML, TheDriversLibraryComesFromTheSystemFolder) {
  fs::copy_file(standin(), systemFolder() / "nvml.dll", fs::copy_options::overwrite_existing);
  auto nvml = NVML::Open("", {});
  ASSERT_TRUE(nvml.has_value()) << nvml.error().Message();
  EXPECT_EQ((*nvml)->Version(), "12.535-system");
}

TEST_F(SystemNVML, ANVMLInTheCurrentFolderIsNeverLoaded) {
  fs::copy_file(standin(), dir / "nvml.dll");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto nvml = NVML::Open("", {});
  fs::current_path(before);
  ASSERT_FALSE(nvml.has_value());
  EXPECT_NE(nvml.error().Message().find("nvml.dll"), std::string::npos) << nvml.error().Message();
}

}  // namespace
}  // namespace zent::ownerwatch
