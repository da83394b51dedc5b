// The worker executable end to end: first and second start, flags, stop by
// signal, start-up errors and their exit codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/text.h"
#include "support/support.h"

extern char** environ;

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// One run of the worker with its standard error read as it comes.
class WorkerProcess {
 public:
  WorkerProcess(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const fs::path& cwd) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argv_s{exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    start_ = std::chrono::steady_clock::now();
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~WorkerProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // Reads output until `needle` shows up; false at end of output or time-out.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits for the exit and returns the exit code (-1 on time-out).
  int Wait(std::chrono::milliseconds timeout = 15s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      ReadSome(50);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        while (ReadSome(50)) {
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& Output() const { return out_; }
  std::chrono::steady_clock::time_point Started() const { return start_; }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_;
  std::chrono::steady_clock::time_point start_;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "cwd");
    exe_ = tmp_ / "bin" / "zent-gpu-worker";
    fs::copy_file(testing::BuildDir() / "zent-gpu-worker", exe_);
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env{
        "PATH=/usr/bin:/bin",
        "HOME=" + (tmp_ / "home").string(),
        "XDG_CONFIG_HOME=" + (tmp_ / "xdg").string(),
        "ZENT_LOG_FILE=off",
    };
    for (const auto& e : extra) {
      std::string name = e.substr(0, e.find('='));
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name + "="); });
      env.push_back(e);
    }
    return env;
  }

  std::unique_ptr<WorkerProcess> Start(std::vector<std::string> args = {}, std::vector<std::string> extra = {}) {
    return std::make_unique<WorkerProcess>(exe_, args, Env(std::move(extra)), tmp_ / "cwd");
  }

  fs::path Key() const { return tmp_ / "xdg" / "ZENT" / "gpu-share" / "worker.key"; }

  TempDir tmp_;
  fs::path exe_;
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
