// A first start under Wine with paths outside the ANSI code page: a folder
// and a user name in Chinese, reaching the worker through its environment.
// The helper stands for the worker started with that environment, since the
// C runtime's narrow copy of it is made before the program runs.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "base/utf16.h"
#include "support/child.h"
#include "support/support.h"

namespace zent::boot {
namespace {

namespace fs = std::filesystem;
using zent::testing::TempDir;
using zent::testing::WriteFile;

// The helper's line that starts with `label` and ": ", without both.
std::string field(const std::string& out, const std::string& label) {
  for (auto line : Split(out, "\n")) {
    if (line.starts_with(label + ": ")) return std::string(line.substr(label.size() + 2));
  }
  return "<no " + label + " line in: " + out + ">";
}

// Whether the helper's path names the file at `want`.
bool names(const std::string& got, const fs::path& want) {
  std::error_code ec;
  return fs::equivalent(PathFromUTF8(got), want, ec);
}

// Sets a variable of this process's UTF-16 environment, which the helper
// inherits, for the scope's life.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value) : name_(*WidenUTF8(name)) {
    SetEnvironmentVariableW(name_.c_str(), WidenUTF8(value)->c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), nullptr); }

 private:
  std::wstring name_;
};

// The helper's whole output and its exit code.
std::pair<std::string, int> startHelper() {
  zent::testing::TestProgram p({zent::testing::HelperPath("boot_paths_win")});
  if (!p.Started()) return {"<not started>", -1};
  int code = p.Wait();
  std::string out;
  for (const auto& line : p.RestOfOutput()) out += line + "\n";
  return {out, code};
}

TEST(ChinesePaths, ConfigAndKeyNamedByTheEnvironmentAreFound) {
  TempDir dir;
  fs::path settings = dir.path() / fs::path(u8"礦工設定");
  fs::path user = dir.path() / fs::path(u8"Users") / fs::path(u8"礦工");
  fs::create_directories(settings);
  fs::create_directories(user);
  WriteFile(settings / "config.yaml", "server_endpoint: https://coordinator.example:8443\n");
  ScopedEnv config("ZENT_CONFIG", PathToUTF8(settings / "config.yaml"));
  ScopedEnv key("ZENT_PRIVATE_KEY_PATH", PathToUTF8(user / "worker.key"));
  // The first start makes the key in the user's folder, the second finds it.
  for (const char* start : {"first start", "second start"}) {
    SCOPED_TRACE(start);
    auto [out, code] = startHelper();
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(names(field(out, "config"), settings / "config.yaml")) << out;
    EXPECT_EQ(field(out, "server"), "https://coordinator.example:8443");
    EXPECT_TRUE(names(field(out, "key"), user / "worker.key")) << out;
  }
}

}  // namespace
}  // namespace zent::boot
