// The worker executable end to end: first and second start, flags, stop by
// signal, start-up errors and their exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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
  // Linux shows no taskbar icon, and the line does not claim one.
  EXPECT_TRUE(first->WaitFor("Running in the background; no taskbar icon on this system, the log shows the state / "
                             "在背景執行；本系統沒有工作列圖示，狀態記在日誌"));
  EXPECT_EQ(first->Output().find("with a taskbar icon"), std::string::npos);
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
  // The sequence's last lines reach the file too, the services' last of all:
  // an unattended worker's log tells how it ended.
  EXPECT_NE(file.find("shutdown complete / 已關閉"), std::string::npos) << file;
  EXPECT_TRUE(file.ends_with(" worker shutdown complete\n")) << file.substr(file.size() > 300 ? file.size() - 300 : 0);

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
  auto version = Start({"-version"});
  EXPECT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->Output(), "zent-gpu-worker 1.2.5\n");
  // A word that is not a flag, such as "stop", starts nothing: the usage
  // and exit status 2.
  auto word = Start({"stop"});
  EXPECT_EQ(word->Wait(), 2);
  EXPECT_NE(word->Output().find("flags: unexpected argument \"stop\""), std::string::npos) << word->Output();
  EXPECT_NE(word->Output().find("\nzent-gpu-worker\n\nThe first start writes config.yaml"), std::string::npos);
  EXPECT_FALSE(fs::exists(Key()));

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

// Start-up errors that used to pass unnoticed or without a word: each ends
// with exit code 1 and says what is wrong.
TEST_F(WorkerTest, StartUpRefusesWhatCannotWorkAndSaysWhy) {
  // Not a coordinator address, from each of its three sources.
  const struct {
    std::vector<std::string> args, env;
    std::string value;
  } endpoints[] = {
      {{"-server", "ftp://coordinator.example/pool-api"}, {}, "ftp://coordinator.example/pool-api"},
      {{}, {"ZENT_SERVER_ENDPOINT=not a url"}, "not a url"},
  };
  for (const auto& c : endpoints) {
    SCOPED_TRACE(c.value);
    auto p = Start(c.args, c.env);
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_NE(p->Output().find("server_endpoint " + Quote(c.value) + ": want an http:// or https:// URL"),
              std::string::npos)
        << p->Output();
    EXPECT_EQ(p->Output().find("Coordinator unreachable"), std::string::npos);
    // Refused before the first start writes anything: a config.yaml holding
    // the refused address would stop every later start too.
    EXPECT_FALSE(fs::exists(tmp_ / "bin" / "config.yaml")) << ReadFile(tmp_ / "bin" / "config.yaml");
  }
  WriteFile(tmp_ / "cwd" / "config.yaml", "server_endpoint: garbage\n");
  auto fromFile = Start();
  EXPECT_EQ(fromFile->Wait(), 1);
  EXPECT_NE(fromFile->Output().find("server_endpoint \"garbage\": want"), std::string::npos) << fromFile->Output();
  fs::remove(tmp_ / "cwd" / "config.yaml");

  // A key path naming a device, or a config path naming a pipe nobody
  // writes to: refused at once, before a byte is read or a writer awaited.
  auto device = Start({"-key", "/dev/zero"});
  EXPECT_EQ(device->Wait(), 1);
  EXPECT_NE(device->Output().find("init signer failed: read private key: read /dev/zero: not a regular file"),
            std::string::npos)
      << device->Output();
  fs::path fifo = tmp_ / "config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = Start({"-config", fifo.string()});
  EXPECT_EQ(piped->Wait(), 1);
  EXPECT_NE(piped->Output().find("read " + fifo.string() + ": not a regular file"), std::string::npos)
      << piped->Output();

  // The single-instance lock fails for another reason than a running
  // worker: a file stands where its folder belongs.
  fs::remove_all(tmp_ / "xdg" / "ZENT");
  WriteFile(tmp_ / "xdg" / "ZENT", "in the way");
  auto lockless = Start();
  EXPECT_EQ(lockless->Wait(), 1);
  EXPECT_NE(lockless->Output().find("single-instance lock: mkdir " + (tmp_ / "xdg" / "ZENT").string() +
                                    ": not a directory"),
            std::string::npos)
      << lockless->Output();
}

// A stop signal ends start-up at once, even while it waits on a step that
// does not finish (here the card's detection, an nvidia-smi that lists the
// card but then hangs on the detection's query).
TEST_F(WorkerTest, AStopSignalEndsAStartUpThatIsStuck) {
  const fs::path smi = tmp_ / "smi" / "nvidia-smi";
  WriteFile(smi,
            "#!/bin/sh\n"
            "case \"$*\" in *index,uuid*) echo '0, GPU-stuck-0000, Stuck GPU, 8192, 555.42'; exit 0;; esac\n"
            "exec sleep 30\n");
  fs::permissions(smi, fs::perms(0755));
  auto p = Start({}, {"PATH=" + smi.parent_path().string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(p->WaitFor(" private key ", std::chrono::seconds(10))) << p->Output();
  // Give it the time to reach the detection; nothing in its output marks that.
  EXPECT_FALSE(p->WaitFor(" address 0x", std::chrono::milliseconds(500)));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(std::chrono::seconds(5)), 0) << p->Output();
  EXPECT_NE(p->Output().find("shutdown (signal) / 正在關閉（signal）"), std::string::npos) << p->Output();
}

}  // namespace
}  // namespace zent::worker
