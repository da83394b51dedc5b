// Under Wine: a paid job's program must be an executable. A .bat handed to
// CreateProcessW runs through cmd.exe, whose quoting is not the C
// runtime's, and a prompt could then run commands of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "base/json.h"
#include "base/text.h"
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

// The job's processes as one: what the program starts ends with the
// program, and no more than the limit run at once. With the sandbox off the same
// program's copies outlive it, so the test shows the hold, not the stand-in.
TEST(ExecutorWinTest, WhatAJobStartsEndsWithItAndIsCounted) {
  TempDir tmp;
  WriteFile(tmp / "model.gguf", "GGUF");
  const std::string spawner = (testing::BuildDir() / "tests" / "sandbox_spawner_win.exe").string();
  // Each job its own number, so its own folder: with the sandbox off, a
  // copy left from an earlier job may still hold that job's folder.
  int64_t id = 0;
  auto job = [&id](const std::string& prompt) {
    return client::Job{++id, "llama_cpp", MarshalJSON(Json{{"prompt", prompt}, {"n_predict", 1}})};
  };
  // Whether the process the line's number names still runs.
  auto running = [](const std::string& line) {
    DWORD pid = static_cast<DWORD>(std::stoul(line.substr(line.find(':') + 1)));
    HANDLE p = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (!p) return false;
    const bool alive = ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    // Ended and waited for: its working folder is the job's, which the
    // next job clears.
    if (alive && ::TerminateProcess(p, 1)) ::WaitForSingleObject(p, 10000);
    ::CloseHandle(p);
    return alive;
  };
  for (sandbox::Mode mode : {sandbox::Mode::Auto, sandbox::Mode::Off}) {
    SCOPED_TRACE(std::string(sandbox::ModeName(mode)));
    Executor exec(spawner, (tmp / "model.gguf").string(), "", (tmp / "work").string(),
                  Jobs{.sandbox = mode, .maxProcesses = 4});
    auto linger = exec.RunJob(Background(), job("linger"));
    ASSERT_TRUE(linger) << linger.error().Message();
    ASSERT_TRUE(linger->starts_with("linger: ")) << *linger;
    ASSERT_NE(*linger, "linger: 0\n");
    EXPECT_EQ(running(*linger), mode == sandbox::Mode::Off);
    // A copy that keeps the job's output open would keep the job waiting
    // for its end, for ever: in the hold it ends with the program.
    if (mode != sandbox::Mode::Off) {
      auto holder = exec.RunJob(Background(), job("hold-output"));
      ASSERT_TRUE(holder) << holder.error().Message();
      EXPECT_FALSE(running(*holder)) << *holder;
    }

    auto fanout = exec.RunJob(Background(), job("fanout 6"));
    ASSERT_TRUE(fanout) << fanout.error().Message();
    std::vector<std::string> lines = Split(*fanout, "\r\n");
    // The program itself is one of the four. Wine keeps no count of a job's
    // processes (ActiveProcessLimit is taken and not enforced), so there
    // all six start; Windows refuses the fourth copy's creation.
    const bool bounded = mode != sandbox::Mode::Off && !testing::UnderWine();
    EXPECT_EQ(lines.front(), bounded ? "fanout: 3" : "fanout: 6");
    for (size_t i = 1; i < lines.size(); ++i) {
      if (!lines[i].empty()) EXPECT_EQ(running(":" + lines[i]), mode == sandbox::Mode::Off) << lines[i];
    }
  }
}

}  // namespace
}  // namespace zent::executor
