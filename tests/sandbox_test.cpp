#include "sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zent::sandbox {
namespace {

TEST(SandboxTest, TheSettingsWords) {
  for (auto [text, want] : {std::pair{"auto", Mode::Auto}, {" Required ", Mode::Required}, {"OFF", Mode::Off}}) {
    auto m = ParseMode(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(*m, want);
  }
  auto bad = ParseMode("strict");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "jobs.sandbox \"strict\": want auto, required or off");
}

TEST(SandboxTest, WhatIsInForceAndWhetherWorkIsOffered) {
  Support whole{.files = true, .network = true, .processes = true};
  Support filesOnly{.files = true};
  Support none{};
  struct Case {
    Mode mode;
    const Support* support;
    std::string_view word;
    bool offered;
  } cases[] = {
      {Mode::Auto, &whole, "confined", true},      {Mode::Auto, &filesOnly, "partly-confined", true},
      {Mode::Auto, &none, "unconfined", true},     {Mode::Required, &whole, "confined", true},
      {Mode::Required, &filesOnly, "refused", false}, {Mode::Required, &none, "refused", false},
      {Mode::Off, &none, "off", true},             {Mode::Off, &whole, "off", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.mode)) + " " + std::string(c.word));
    EXPECT_EQ(InForce(c.mode, *c.support), c.word);
    EXPECT_EQ(MayOffer(c.mode, *c.support), c.offered);
  }
}

TEST(SandboxTest, InputTextsRefusedBeforeAnythingIsOpened) {
  struct Case {
    std::string path;
    bool windows;
    std::string why;  // empty: passes
  } cases[] = {
      {"/models/m.gguf", false, ""},
      {"", false, "empty"},
      {"models/m.gguf", false, "not an absolute path"},
      {"/models/../home/u/.ssh/id_rsa", false, "climbs out with .."},
      {"/models/m.gguf/..", false, "climbs out with .."},
      {"/models/..data/m", false, ""},
      {std::string("/models/m\0x", 10), false, "holds a NUL character"},
      {"C:\\models\\m.gguf", true, ""},
      {"C:/models/m.gguf", true, ""},
      {"\\\\host\\share\\x.blend", true, "a network or device path"},
      {"//host/share/x.blend", true, "a network or device path"},
      {"\\\\?\\C:\\models\\m.gguf", true, "a network or device path"},
      {"\\\\.\\PhysicalDrive0", true, "a network or device path"},
      {"models\\m.gguf", true, "not an absolute path"},
      {"\\models\\m.gguf", true, "not an absolute path"},
      {"C:models\\m.gguf", true, "not an absolute path"},
      {"C:\\models\\m.gguf:secret", true, "names a data stream"},
      {"C:\\models\\..\\Users\\u\\worker.key", true, "climbs out with .."},
      {"C:\\models\\NUL", true, "a device name"},
      {"C:\\models\\con.blend", true, "a device name"},
      {"C:\\models\\COM1.gguf", true, "a device name"},
      {"C:\\models\\lpt9 .txt", true, "a device name"},
      {"C:\\models\\console.gguf", true, ""},
      {"C:\\models\\com10.gguf", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.windows ? " (Windows)" : ""));
    Error err = detail::CheckInputText(c.path, c.windows);
    if (c.why.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().ends_with(": " + c.why)) << err.Message();
    }
  }
}

TEST(SandboxTest, InsideMeansStrictlyBelowTheFolder) {
  struct Case {
    std::string_view path, dir;
    bool caseless, inside;
  } cases[] = {
      {"/models/m.gguf", "/models", false, true},      {"/models/m.gguf", "/models/", false, true},
      {"/models-old/m.gguf", "/models", false, false}, {"/models", "/models", false, false},
      {"/models/a/b", "/models", false, true},         {"/etc/passwd", "/", false, true},
      {"/Models/m", "/models", false, false},          {"C:\\Models\\m.gguf", "c:\\models", true, true},
      {"C:\\ModelsX\\m", "C:\\Models", true, false},   {"C:\\m", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.dir));
    EXPECT_EQ(detail::Inside(c.path, c.dir, c.caseless), c.inside);
  }
}

TEST(SandboxTest, AJobSeesOnlyTheAllowedEnvironmentAndItsOwnFolders) {
  std::vector<std::string> worker = {"PATH=/usr/bin:/bin", "LANG=zh_TW.UTF-8", "LC_ALL=C", "TZ=Asia/Taipei",
                                     "CUDA_VISIBLE_DEVICES=GPU-1", "NVIDIA_DRIVER_CAPABILITIES=compute",
                                     "HOME=/home/owner", "SSH_AUTH_SOCK=/run/agent", "ZENT_PRIVATE_KEY_PATH=/k",
                                     "GITHUB_TOKEN=ghp_x", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus",
                                     "PATHX=1", "XDG_RUNTIME_DIR=/run/user/1000"};
  auto env = detail::JobEnvironmentFor(worker, "/w/job_1", false);
  std::vector<std::string> got;
  for (auto& [k, v] : env) got.push_back(k + "=" + v);
  std::vector<std::string> want = {"PATH=/usr/bin:/bin", "LANG=zh_TW.UTF-8", "LC_ALL=C", "TZ=Asia/Taipei",
                                   "CUDA_VISIBLE_DEVICES=GPU-1", "NVIDIA_DRIVER_CAPABILITIES=compute",
                                   "HOME=/w/job_1/home", "TMPDIR=/w/job_1/tmp",
                                   "XDG_CACHE_HOME=/w/job_1/home/.cache", "XDG_CONFIG_HOME=/w/job_1/home/.config",
                                   "XDG_DATA_HOME=/w/job_1/home/.local/share"};
  EXPECT_EQ(got, want);

  std::vector<std::string> windows = {"Path=C:\\Windows", "SystemRoot=C:\\Windows", "=C:=C:\\x", "windir=C:\\Windows",
                                      "PROCESSOR_ARCHITECTURE=AMD64", "USERPROFILE=C:\\Users\\o",
                                      "APPDATA=C:\\Users\\o\\AppData\\Roaming", "ZENT_CONFIG=C:\\c.yaml"};
  got.clear();
  for (auto& [k, v] : detail::JobEnvironmentFor(windows, "C:\\w\\job_1", true)) got.push_back(k + "=" + v);
  want = {"Path=C:\\Windows", "SystemRoot=C:\\Windows", "windir=C:\\Windows", "PROCESSOR_ARCHITECTURE=AMD64",
          "USERPROFILE=C:\\w\\job_1\\home", "HOME=C:\\w\\job_1\\home",
          "APPDATA=C:\\w\\job_1\\home\\AppData\\Roaming", "LOCALAPPDATA=C:\\w\\job_1\\home\\AppData\\Local",
          "TEMP=C:\\w\\job_1\\tmp", "TMP=C:\\w\\job_1\\tmp"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zent::sandbox
