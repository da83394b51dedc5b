// Replacing a file that another program holds for a moment, under Wine:
// antivirus scanners, the search indexer and backups open new and replaced
// files without FILE_SHARE_DELETE, and a move fails while they do.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/files.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Holds `path` open the way a scanner does: reading, sharing reads only.
class Holder {
 public:
  explicit Holder(const fs::path& path)
      : h_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Holder() { Release(); }
  bool Holds() const { return h_ != INVALID_HANDLE_VALUE; }
  void Release() {
    if (Holds()) CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE h_;
};

bool tempFileBeside(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") return true;
  }
  return false;
}

TEST(HeldFiles, AReplacementWaitsForAPassingHold) {
  TempDir dir;
  fs::path config = dir / "config.yaml";
  WriteFile(config, "old\n");
  Holder scanner(config);
  ASSERT_TRUE(scanner.Holds());
  std::thread release([&] {
    // Once the new file is written and its move has met the hold.
    EXPECT_TRUE(testing::Eventually([&] { return tempFileBeside(dir.path()); }, 10s));
    std::this_thread::sleep_for(100ms);
    scanner.Release();
  });
  Error err = WriteFileAtomically(config, "new\n");
  release.join();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(ReadFile(config), "new\n");
  EXPECT_FALSE(tempFileBeside(dir.path()));
}

TEST(HeldFiles, AHoldThatStaysFailsWithinSecondsAndChangesNothing) {
  TempDir dir;
  fs::path download = dir / "rigel.exe";
  WriteFile(download, "old\n");
  WriteFile(dir / "rigel.exe.part", "new\n");
  Holder scanner(download);
  ASSERT_TRUE(scanner.Holds());
  auto start = std::chrono::steady_clock::now();
  std::error_code ec = RenameReplacing(dir / "rigel.exe.part", download);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ec) << "replaced a file another program holds";
  EXPECT_LT(took, 10s);
  scanner.Release();
  EXPECT_EQ(ReadFile(download), "old\n");
  EXPECT_EQ(ReadFile(dir / "rigel.exe.part"), "new\n");
}

}  // namespace
}  // namespace zent
