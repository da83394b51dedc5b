#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/child_os.h"

extern char** environ;

namespace zent::testing {

struct TestProgram::Os {
  pid_t pid = 0;
  int in = -1;   // its standard input, our end
  int out = -1;  // its standard output, our end
  ~Os() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
};

void TestProgram::OsDelete::operator()(Os* os) const { delete os; }

namespace detail {

TestProgram::OsPtr StartProgram(const std::vector<std::string>& args,
                                                  const ErrorTo& err) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (err.kind == ErrorTo::Stdout) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (err.kind == ErrorTo::File) {
    posix_spawn_file_actions_addopen(&fa, 2, err.path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  TestProgram::OsPtr os(new TestProgram::Os);
  int rc = posix_spawn(&os->pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  os->in = in[1];
  os->out = out[0];
  if (rc != 0) return nullptr;
  return os;
}

int ProgramPid(const TestProgram::Os& os) { return os.pid; }

long ReadOutput(TestProgram::Os& os, char* buf, unsigned long size) {
  for (;;) {
    ssize_t n = ::read(os.out, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<long>(n);
  }
}

void WriteInput(TestProgram::Os& os, const std::string& bytes) {
  if (os.in >= 0) (void)!::write(os.in, bytes.data(), bytes.size());
}

void CloseInput(TestProgram::Os& os) {
  if (os.in >= 0) ::close(os.in);
  os.in = -1;
}

int WaitProgram(TestProgram::Os& os) {
  int status = 0;
  while (::waitpid(os.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

void KillProgram(TestProgram::Os& os) { ::kill(os.pid, SIGKILL); }

std::string ExeSuffix() { return ""; }

}  // namespace detail
}  // namespace zent::testing
