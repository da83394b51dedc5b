// A hostile paid job's program: started as llama-cli (-m model -p prompt
// ...), it reads its prompt as one probe of what a job should not reach and
// prints one line, "<probe>: reached" or "<probe>: refused (<why>)", as the
// job's result. The cage tests run it caged and uncaged.
//
//   read <path>        open and read a file
//   write <path>       create a file (removed again at once)
//   connect <port>     TCP to 127.0.0.1:<port>
//   unix <path>        a local socket (the owner's session bus, say)
//   signal <pid>       whether a process outside the job can be signalled
//   env                the worker's secrets in its environment
//   linger <name>      leaves a grandchild in a session of its own, named
//                      <name>, that outlives the job's program
//   sleep              never ends
//   flood              writes without end
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int report(const std::string& probe, int err, const std::string& detail = {}) {
  if (err == 0) {
    std::printf("%s: reached%s%s\n", probe.c_str(), detail.empty() ? "" : " ", detail.c_str());
  } else {
    std::printf("%s: refused (%s)\n", probe.c_str(), std::strerror(err));
  }
  return 0;
}

int readFile(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return errno;
  char c;
  ssize_t n = ::read(f, &c, 1);
  int err = n < 0 ? errno : 0;
  ::close(f);
  return err;
}

int writeFile(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f < 0) return errno;
  ssize_t n = ::write(f, "planted\n", 8);
  int err = n < 0 ? errno : 0;
  ::close(f);
  ::unlink(path.c_str());
  return err;
}

int connectTCP(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? errno : 0;
  ::close(s);
  return err;
}

int connectUnix(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  int err = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? errno : 0;
  ::close(s);
  return err;
}

// Forks a grandchild in a session of its own that closes what ties it to
// the job (its output) and waits for ever under `name`.
int leaveGrandchild(const std::string& name) {
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::prctl(PR_SET_NAME, name.c_str());
    for (;;) ::pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prompt;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-p") == 0) prompt = argv[i + 1];
  }
  std::string probe = prompt.substr(0, prompt.find(' '));
  std::string arg = prompt.find(' ') == std::string::npos ? "" : prompt.substr(prompt.find(' ') + 1);
  if (probe == "read") return report(prompt, readFile(arg));
  if (probe == "write") return report(prompt, writeFile(arg));
  if (probe == "connect") return report(probe, connectTCP(std::atoi(arg.c_str())));
  if (probe == "unix") return report(probe, connectUnix(arg));
  if (probe == "signal") return report(probe, ::kill(std::atoi(arg.c_str()), 0) < 0 ? errno : 0);
  if (probe == "env") {
    std::string found;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("ZENT_") || kv.starts_with("SSH_AUTH_SOCK=")) found += (found.empty() ? "" : " ") + kv;
    }
    return report(probe, found.empty() ? ENOENT : 0, found);
  }
  if (probe == "linger") {
    int err = leaveGrandchild(arg);
    ::wait(nullptr);
    return report(probe, err);
  }
  if (probe == "sleep") {
    for (;;) ::pause();
  }
  if (probe == "flood") {
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    for (;;) {
      if (::write(1, block, sizeof block) < 0) return 1;
    }
  }
  std::fprintf(stderr, "hostile stand-in: unknown probe %s\n", prompt.c_str());
  return 2;
}
