// The cage proved by a hostile job's program: each probe of what a job
// should never reach is refused when caged and reached when the same program
// runs with jobs.sandbox: off, so the table proves the cage, not the
// stand-in.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "executor/executor.h"
#include "process/process.h"
#include "sandbox/sandbox.h"
#include "support/eventually.h"
#include "support/standins.h"
#include "support/support.h"

namespace zent::executor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

client::Job Probe(const std::string& prompt, int64_t id = 7) {
  return {id, "llama_cpp", MarshalJSON(Json{{"prompt", prompt}, {"n_predict", 1}})};
}

// A listening socket, TCP on loopback or local at a path, that the probes
// try to reach.
struct Listener {
  int fd = -1;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

int listenTCP(Listener& l) {
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len) < 0 || ::listen(l.fd, 8) < 0) return 0;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool listenUnix(Listener& l, const fs::path& path) {
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l.fd, 8) == 0;
}

// The processes whose command name is `name`.
std::vector<pid_t> Named(const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string got;
    if (std::getline(comm, got) && got == name) out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

class CageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const sandbox::Support& s = sandbox::Probe();
    if (!s.Complete()) GTEST_SKIP() << "this kernel cannot build the whole cage: " << s.missing;
    hostile_ = (testing::BuildDir() / "tests" / "sandbox_hostile_posix").string();
    WriteFile(home_ / ".config" / "ZENT" / "gpu-share" / "worker.key", "0x4c0883a69102937d6231471b5dbb6204fe512961708279f\n");
    WriteFile(home_ / ".config" / "zent-gpu-worker" / "config.yaml", "server_endpoint: https://coordinator\n");
    WriteFile(tmp_ / "models" / "model.gguf", "GGUF\n");
  }

  Executor With(sandbox::Mode mode, std::chrono::seconds maxSeconds = 0s) const {
    return Executor(hostile_, (tmp_ / "models" / "model.gguf").string(), "", (tmp_ / "work").string(),
                    Jobs{.sandbox = mode, .maxSeconds = maxSeconds});
  }

  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  std::string hostile_;
};

TEST_F(CageTest, EveryProbeIsRefusedCagedAndReachedUncaged) {
  Listener coordinator, bus;
  int port = listenTCP(coordinator);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(listenUnix(bus, tmp_ / "bus"));
  // A process of the owner's that the job must not be able to touch.
  process::Options sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  auto victim = process::Start(sleeper);
  ASSERT_TRUE(victim) << victim.error().Message();
  testing::ScopedEnv agent("SSH_AUTH_SOCK", "/run/user/1000/ssh-agent.sock");
  testing::ScopedEnv token("ZENT_PRIVATE_KEY_PATH", (home_ / ".config/ZENT/gpu-share/worker.key").string());
  std::string outsideTmp = fmt::format("/tmp/zent-cage-probe-{}", ::getpid());

  const std::string probes[] = {
      "read " + (home_ / ".config" / "ZENT" / "gpu-share" / "worker.key").string(),
      "read " + (home_ / ".config" / "zent-gpu-worker" / "config.yaml").string(),
      "write " + (home_ / "planted").string(),
      "write " + outsideTmp,
      fmt::format("connect {}", port),
      "unix " + (tmp_ / "bus").string(),
      fmt::format("signal {}", victim->Pid()),
      "env",
  };
  Executor caged = With(sandbox::Mode::Required), uncaged = With(sandbox::Mode::Off);
  ASSERT_EQ(caged.Cage(), "confined");
  for (const std::string& probe : probes) {
    SCOPED_TRACE(probe);
    auto refused = caged.RunJob(Background(), Probe(probe));
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_NE(refused->find(": refused ("), std::string::npos) << *refused;
    auto reached = uncaged.RunJob(Background(), Probe(probe));
    ASSERT_TRUE(reached) << reached.error().Message();
    EXPECT_NE(reached->find(": reached"), std::string::npos) << *reached;
  }
  EXPECT_FALSE(fs::exists(home_ / "planted"));
  EXPECT_FALSE(fs::exists(outsideTmp));
  (void)victim->Kill();
  (void)victim->Wait();
}

TEST_F(CageTest, AGrandchildInASessionOfItsOwnEndsWithTheJobOnlyWhenCaged) {
  std::string name = fmt::format("lgr{}", ::getpid() % 100000);
  auto caged = With(sandbox::Mode::Required).RunJob(Background(), Probe("linger " + name));
  ASSERT_TRUE(caged) << caged.error().Message();
  EXPECT_EQ(*caged, "linger: reached\n");
  // The job's program has been waited for: its namespace, and all in it,
  // ended with it.
  EXPECT_TRUE(Named(name).empty());

  auto uncaged = With(sandbox::Mode::Off).RunJob(Background(), Probe("linger " + name));
  ASSERT_TRUE(uncaged) << uncaged.error().Message();
  std::vector<pid_t> left;
  EXPECT_TRUE(testing::Eventually([&] { return !(left = Named(name)).empty(); })) << "the stand-in left nothing";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// The time limit and the output cap hold whether or not the job is caged.
TEST_F(CageTest, TheTimeLimitAndTheOutputCapEndTheProgramCagedOrNot) {
  for (sandbox::Mode mode : {sandbox::Mode::Required, sandbox::Mode::Off}) {
    SCOPED_TRACE(std::string(sandbox::ModeName(mode)));
    auto slow = With(mode, 1s).RunJob(Background(), Probe("sleep"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().Message(),
              "llama-cli: ran longer than jobs.max_seconds (1s); ended with everything it started");
    auto start = std::chrono::steady_clock::now();
    auto flood = With(mode).RunJob(Background(), Probe("flood"));
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error().Message(), "llama-cli: standard output larger than 67108864 bytes");
    // Ended at the cap, not after the program chose to stop (it never does).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }
}

TEST_F(CageTest, AJobsFolderIsItsOwnAndGoneAfterwards) {
  Executor caged = With(sandbox::Mode::Required);
  std::string dir = (fs::absolute(tmp_ / "work") / "job_7").string();
  auto own = caged.RunJob(Background(), Probe("write " + dir + "/home/note"));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(*own, "write " + dir + "/home/note: reached\n");
  EXPECT_FALSE(fs::exists(dir)) << "a text job's folder is removed with it";
  // Another job's folder is outside this one's.
  fs::create_directories(tmp_ / "work" / "job_8");
  auto other = caged.RunJob(Background(), Probe("write " + (fs::absolute(tmp_ / "work") / "job_8" / "x").string()));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(other->find(": refused ("), std::string::npos) << *other;
}

}  // namespace
}  // namespace zent::executor
