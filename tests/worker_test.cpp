// The worker executable end to end: first and second start, flags, stop by
// signal, start-up errors and their exit codes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "base/text.h"
#include "support/support.h"
#include "support/worker_process.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WorkerProcess;
using testing::WriteFile;

class WorkerTest : public ::testing::Test {
 protected:
  std::unique_ptr<WorkerProcess> Start(std::vector<std::string> args = {}, std::vector<std::string> extra = {}) {
    return box_.Start(args, extra);
  }
  fs::path Key() const { return box_.Key(); }

  testing::WorkerSandbox box_;
  const fs::path& tmp_ = box_.root();
};

TEST_F(WorkerTest, FirstStartCreatesFilesSecondReusesThemAndSignalsStopCleanly) {
  auto first = Start();
  ASSERT_TRUE(first->WaitFor(" address 0x")) << first->Output();
  auto ready = std::chrono::steady_clock::now() - first->Started();
  std::printf("start-up to the address line: %.1f ms (first start, key and config written)\n",
              std::chrono::duration<double, std::milli>(ready).count());
  EXPECT_NE(first->Output().find("saved a new private key to " + Key().string()), std::string::npos);
  EXPECT_NE(first->Output().find("saved config to " + (tmp_ / "bin" / "config.yaml").string()), std::string::npos);
  EXPECT_TRUE(first->WaitFor("Running in the background with a taskbar icon / 在背景執行，圖示在工作列"));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  EXPECT_NE(first->Output().find("worker shutdown complete"), std::string::npos);

  std::string key = ReadFile(Key());
  std::string config = ReadFile(tmp_ / "bin" / "config.yaml");
  ASSERT_EQ(key.size(), 65u);

  auto second = Start();
  ASSERT_TRUE(second->WaitFor(" address 0x")) << second->Output();
  auto ready2 = std::chrono::steady_clock::now() - second->Started();
  std::printf("start-up to the address line: %.1f ms (later start)\n",
              std::chrono::duration<double, std::milli>(ready2).count());
  EXPECT_NE(second->Output().find("using private key " + Key().string()), std::string::npos);
  EXPECT_NE(second->Output().find("using config " + (tmp_ / "bin" / "config.yaml").string()), std::string::npos);
  second->Signal(SIGINT);
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(ReadFile(Key()), key);
  EXPECT_EQ(ReadFile(tmp_ / "bin" / "config.yaml"), config);

  // The worker id is the checksummed address unless config.yaml names one.
  auto idLine = second->Output().find("worker 0x");
  ASSERT_NE(idLine, std::string::npos);
  EXPECT_EQ(second->Output().substr(idLine + 7, 42), second->Output().substr(idLine + 58, 42));
}

TEST_F(WorkerTest, LogFileSecondInstanceAndOrderedShutdown) {
  // The log goes to logs/worker.log beside config.yaml unless ZENT_LOG_FILE says otherwise.
  auto first = Start({}, {"ZENT_LOG_FILE="});
  ASSERT_TRUE(first->WaitFor(" address 0x")) << first->Output();
  fs::path logPath = tmp_ / "bin" / "logs" / "worker.log";
  EXPECT_NE(first->Output().find("worker 1.2.5 log: " + logPath.string() + " (UTF-8) / 日誌檔：" + logPath.string() +
                                 "（UTF-8）"),
            std::string::npos)
      << first->Output();

  // A second start, whatever its flags, wakes the first and leaves at once.
  auto second = Start({"-x", "-help"});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(second->Output(), "");
  EXPECT_TRUE(first->WaitFor("another start asked for this worker"));

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  const std::string& out = first->Output();
  auto begin = out.find("shutdown (signal) / 正在關閉（signal）");
  auto done = out.find("shutdown complete / 已關閉");
  auto last = out.find("worker shutdown complete");
  ASSERT_NE(begin, std::string::npos) << out;
  ASSERT_NE(done, std::string::npos) << out;
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_LT(begin, done);
  EXPECT_LT(done, last);
  EXPECT_EQ(out.find("shutdown (", begin + 1), std::string::npos) << "the sequence ran twice";

  std::string file = ReadFile(logPath);
  EXPECT_TRUE(file.starts_with("\xEF\xBB\xBF")) << file.substr(0, 40);
  EXPECT_NE(file.find(" address 0x"), std::string::npos);
  EXPECT_NE(file.find("shutdown (signal)"), std::string::npos);

  // "off" in any letter case, blanks around, means no file and no line naming one.
  fs::remove_all(tmp_ / "bin" / "logs");
  auto quiet = Start({}, {"ZENT_LOG_FILE= Off "});
  ASSERT_TRUE(quiet->WaitFor(" address 0x"));
  quiet->Signal(SIGINT);
  EXPECT_EQ(quiet->Wait(), 0);
  EXPECT_EQ(quiet->Output().find(" log: "), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ / "bin" / "logs"));
}

TEST_F(WorkerTest, FlagsHelpAndErrorsEndWithTheirExitCodes) {
  for (const char* help : {"-help", "--help"}) {
    auto p = Start({help});
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_TRUE(p->Output().starts_with("zent-gpu-worker\n\nThe first start writes config.yaml")) << p->Output();
  }
  auto bad = Start({"-x"});
  EXPECT_EQ(bad->Wait(), 1);
  EXPECT_NE(bad->Output().find("flags: flag provided but not defined: -x"), std::string::npos) << bad->Output();
  EXPECT_FALSE(fs::exists(Key()));

  WriteFile(tmp_ / "cwd" / "config.yaml", "private_key_path: " + (tmp_ / "nokey").string() + "\n");
  auto noKey = Start();
  EXPECT_EQ(noKey->Wait(), 1);
  EXPECT_NE(noKey->Output().find("does not exist; left existing config"), std::string::npos) << noKey->Output();
  EXPECT_FALSE(fs::exists(Key()));

  WriteFile(tmp_ / "cwd" / "config.yaml", "worker_id: w\n");
  auto badEnv = Start({}, {"FAH_TEAM_ID=12x"});
  EXPECT_EQ(badEnv->Wait(), 1);
  EXPECT_NE(badEnv->Output().find("FAH_TEAM_ID: "), std::string::npos) << badEnv->Output();

  fs::create_directories(Key().parent_path());
  WriteFile(Key(), std::string(64, '0') + "\n");
  auto zeroKey = Start();
  EXPECT_EQ(zeroKey->Wait(), 1);
  EXPECT_NE(zeroKey->Output().find("init signer failed: parse ecdsa private key: "), std::string::npos)
      << zeroKey->Output();
  EXPECT_EQ(ReadFile(Key()), std::string(64, '0') + "\n");
}

}  // namespace
}  // namespace zent::worker
