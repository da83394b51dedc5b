#include "support/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace zent::testing {

namespace fs = std::filesystem;

WorkerProcess::WorkerProcess(const fs::path& exe, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const fs::path& cwd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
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
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  fd_ = fds[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + exe.string());
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(fd_);
}

bool WorkerProcess::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
  }
  return true;
}

int WorkerProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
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

void WorkerProcess::Signal(int sig) { ::kill(pid_, sig); }

bool WorkerProcess::ReadSome(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

WorkerSandbox::WorkerSandbox() {
  fs::create_directories(bin());
  fs::create_directories(cwd());
  fs::copy_file(BuildDir() / "zent-gpu-worker", bin() / "zent-gpu-worker");
}

fs::path WorkerSandbox::Key() const { return root() / "xdg" / "ZENT" / "gpu-share" / "worker.key"; }

std::vector<std::string> WorkerSandbox::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{
      "PATH=/usr/bin:/bin",
      "HOME=" + (root() / "home").string(),
      "XDG_CONFIG_HOME=" + (root() / "xdg").string(),
      "ZENT_LOG_FILE=off",
  };
  for (const auto& e : extra) {
    std::string name = e.substr(0, e.find('='));
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name + "="); });
    env.push_back(e);
  }
  return env;
}

std::unique_ptr<WorkerProcess> WorkerSandbox::Start(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& extra) const {
  return std::make_unique<WorkerProcess>(bin() / "zent-gpu-worker", args, Env(extra), cwd());
}

}  // namespace zent::testing
