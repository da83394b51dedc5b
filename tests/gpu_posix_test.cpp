// Linux detection for real: a script on PATH stands in for nvidia-smi and
// the live runner starts it.
#include "gpu/gpu.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace zent::gpu {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

class LiveNVIDIA : public ::testing::Test {
 protected:
  void script(const std::string& body) {
    auto p = dir_ / "nvidia-smi";
    testing::WriteFile(p, "#!/bin/sh\n" + body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
};

TEST_F(LiveNVIDIA, ScriptOnPath) {
  // Answers only the exact query the worker makes.
  script(
      "[ \"$1\" = --query-gpu=name,memory.total,driver_version ] && [ \"$2\" = --format=csv,noheader,nounits ] "
      "&& [ $# -eq 2 ] || exit 2\n"
      "printf 'Quadro P400, 2048, 550.54.14\\nNVIDIA GeForce RTX 3080, 10240, 550.54.14\\n'\n");
  EXPECT_EQ(DetectWith(Background(), DefaultSources()),
            (Card{"NVIDIA GeForce RTX 3080", 10240, "550.54.14", "nvidia-smi-path"}));

  LogCapture logs;
  Fields f;
  Fill(f);
  EXPECT_EQ(f.Model, "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(f.VRAMMB, 10240);
  EXPECT_EQ(f.Driver, "550.54.14");
  EXPECT_EQ(f.Detect, "nvidia-smi-path");
  EXPECT_TRUE(logs.Contains("detected gpu NVIDIA GeForce RTX 3080 10240MB driver 550.54.14 (nvidia-smi-path)"));
}

TEST_F(LiveNVIDIA, FailingToolAndNoTool) {
  // The driver is not loaded: a message and a non-zero status.
  script("echo 'NVIDIA-SMI has failed because it could not communicate with the NVIDIA driver.'\nexit 9\n");
  EXPECT_EQ(DetectWith(Background(), DefaultSources()), std::nullopt);
  // A card line with a failure status does not count either.
  script("echo 'Tesla T4, 15360, 535.0'\nexit 1\n");
  EXPECT_EQ(DetectWith(Background(), DefaultSources()), std::nullopt);

  std::filesystem::remove(dir_ / "nvidia-smi");
  LogCapture logs;
  Fields f;
  Fill(f);
  EXPECT_EQ(f.Model, "undetected");
  EXPECT_EQ(f.Detect, "none");
  EXPECT_TRUE(logs.Contains("No NVIDIA GPU was detected."));
}

TEST_F(LiveNVIDIA, HangingToolIsKilledWhenTheContextEnds) {
  script("exec sleep 30\n");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  auto start = Clock::now();
  EXPECT_EQ(DetectWith(ctx, DefaultSources()), std::nullopt);
  cancel();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zent::gpu
