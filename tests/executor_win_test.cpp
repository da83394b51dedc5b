// Under Wine: a paid job's program must be an executable. A .bat handed to
// CreateProcessW runs through cmd.exe, whose quoting is not the C
// runtime's, and a prompt could then run commands of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "executor/executor.h"
#include "sandbox/sandbox.h"
#include "support/support.h"

namespace zent::executor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(ExecutorWinTest, AScriptIsNeverAPaidJobsProgram) {
  TempDir tmp;
  fs::path injected = tmp / "injected.txt";
  WriteFile(tmp / "model.gguf", "GGUF");
  for (std::string name : {"llama.bat", "llama.cmd", "LLAMA.BAT"}) {
    SCOPED_TRACE(name);
    WriteFile(tmp / name, "@echo off\r\necho %*\r\n");
    Executor exec((tmp / name).string(), (tmp / "model.gguf").string(), (tmp / name).string(), (tmp / "work").string(),
                  Jobs{.sandbox = sandbox::Mode::Auto});
    EXPECT_TRUE(exec.Offered().empty());
    std::string prompt = "hi\" & echo INJECTED> " + injected.string() + " & \"";
    auto result = exec.RunJob(Background(), {1, "llama_cpp", MarshalJSON(Json{{"prompt", prompt}, {"n_predict", 1}})});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "unsupported task type: llama_cpp");
    EXPECT_FALSE(fs::exists(injected));
    EXPECT_TRUE(sandbox::CheckProgram((tmp / name).string()));
  }
  EXPECT_FALSE(sandbox::CheckProgram("C:\\Program Files\\Blender\\blender.EXE"));
}

// Inputs by their final path: a share, a device or a file outside the
// allowed folders is refused before anything opens it.
TEST(ExecutorWinTest, InputsOutsideTheAllowedFoldersAreRefused) {
  TempDir tmp;
  WriteFile(tmp / "models" / "m.gguf", "GGUF");
  WriteFile(tmp / "home" / "worker.key", "0x00");
  std::vector<std::string> allowed = {(tmp / "models").string()};
  auto ok = sandbox::CheckInput((tmp / "models" / "m.gguf").string(), allowed);
  ASSERT_TRUE(ok) << ok.error().Message();
  for (std::string path : {(tmp / "home" / "worker.key").string(), std::string("\\\\host\\share\\x.blend"),
                           (tmp / "models" / "NUL").string(), (tmp / "models").string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(sandbox::CheckInput(path, allowed));
  }
}

}  // namespace
}  // namespace zent::executor
