// The client against the reference coordinator, run as its own process the
// way a developer runs it: every request's signature and timestamp are
// checked by the other side.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base/json.h"
#include "client/client.h"
#include "http/http.h"
#include "support/support.h"

extern char** environ;

namespace zent::client {
namespace {

using namespace std::chrono_literals;

signer::Signer Key(uint8_t fill) {
  signer::PrivateKeyBytes key{};
  key.fill(fill);
  key[0] = 0x01;
  return signer::FromPrivateKey(key).value();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// zent-coordinator with the given options, stopped when this goes.
class Coordinator {
 public:
  explicit Coordinator(std::vector<std::string> args) {
    std::string exe = (testing::BuildDir() / "tools" / "zent-coordinator").string();
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
    stdout_ = ::fdopen(out[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, stdout_) == nullptr) throw std::runtime_error("zent-coordinator said nothing");
    std::string text = line;
    const std::string prefix = "listening on ";
    if (!text.starts_with(prefix)) throw std::runtime_error("unexpected first line: " + text);
    url_ = text.substr(prefix.size(), text.find('\n') - prefix.size());
  }
  ~Coordinator() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(stdout_);
  }
  const std::string& url() const { return url_; }

  Json State() const {
    auto res = http::Do(Background(), {.url = url_ + "/state", .timeout = 5s});
    return res ? Json::parse(res->body) : Json();
  }

 private:
  pid_t pid_ = 0;
  FILE* stdout_ = nullptr;
  std::string url_;
};

Options InstantWaits(std::vector<Duration>* waits) {
  Options o;
  o.timeout = 5s;
  o.sleep = [waits](const Context&, Duration d) {
    waits->push_back(d);
    return true;
  };
  return o;
}

TEST(ClientCoordinator, WholeRoundOfCalls) {
  testing::TempDir dir;
  testing::WriteFile(dir / "jobs.json", R"([{"id":8,"task_type":"blender_render","payload":"{\"frame\":1}"}])");
  Coordinator coord({"--job", R"({"id":7,"task_type":"llama_cpp","payload":{"prompt":"hi <there>"}})", "--jobs",
                     (dir / "jobs.json").string()});
  const auto key = Key(0x42);
  Client client(coord.url() + "/", key, "rig-7");
  Status s;
  s.GPUModel = "NVIDIA GeForce RTX 4090";
  s.Capabilities = {"llama_cpp"};
  client.SetStatus(s);

  ASSERT_FALSE(client.Register(Background(), "NVIDIA GeForce RTX 4090", 24564, "551.86"));
  ASSERT_FALSE(client.Heartbeat(Background()));

  auto first = client.PollJob(Background());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->ID, 7);
  EXPECT_EQ((*first)->TaskType, "llama_cpp");
  EXPECT_EQ((*first)->Payload, R"({"prompt":"hi \u003cthere\u003e"})");
  ASSERT_FALSE(client.SubmitResult(Background(), 7, "Hello <world> & 世界"));

  auto second = client.PollJob(Background());
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->ID, 8);
  EXPECT_EQ((*second)->Payload, R"({"frame":1})");

  ASSERT_FALSE(client.ReportBenchmark(Background(), {41.75, std::string(64, 'c')}));
  auto none = client.PollJob(Background());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // A job is the worker's only once: a result for job 8 from nobody else.
  const auto other = Key(0x43);
  Client intruder(coord.url(), other, "rig-7");
  EXPECT_TRUE(intruder.SubmitResult(Background(), 8, "x").Message().starts_with("submit result status 401: "));

  Json state = coord.State();
  EXPECT_EQ(state["workers"]["rig-7"], key.AddressHex());
  EXPECT_EQ(state["heartbeats"]["rig-7"]["gpuModel"], "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(state["heartbeats"]["rig-7"]["capabilities"], Json::array({"llama_cpp"}));
  EXPECT_EQ(state["results"]["7"], "Hello <world> & 世界");
  EXPECT_EQ(state["benchmarks"]["rig-7"]["score"], 41.75);
  EXPECT_EQ(state["queued"], 0);
}

TEST(ClientCoordinator, RefusedRegistrations) {
  const auto key = Key(0x42);
  {
    Coordinator coord({"--refuse-status", "403", "--refuse-body", "Too many workers PER IP\n"});
    std::vector<Duration> waits;
    Client client(coord.url(), key, "rig-1", InstantWaits(&waits));
    Error err = client.Register(Background(), "m", 1, "d");
    ASSERT_NE(err.As<RegisterError>(), nullptr) << err.Message();
    EXPECT_TRUE(err.As<RegisterError>()->Rejected());
    EXPECT_EQ(err.Message(), "register status 403: Too many workers PER IP");
    EXPECT_TRUE(waits.empty());
  }
  {
    Coordinator coord({"--refuse-status", "503", "--refuse-body", "maintenance", "--refuse-times", "2"});
    std::vector<Duration> waits;
    Client client(coord.url(), key, "rig-1", InstantWaits(&waits));
    Error err = client.Register(Background(), "m", 1, "d");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s}));
    EXPECT_EQ(coord.State()["refused"], 2);
  }
}

TEST(ClientCoordinator, SignaturesAndClocksAreChecked) {
  Coordinator coord({});
  const auto key = Key(0x42), other = Key(0x43);
  std::vector<Duration> waits;

  struct Case {
    const char* name;
    int64_t skew;  // seconds added to the worker's clock
    bool accepted;
  } cases[] = {{"on time", 0, true}, {"4 minutes slow", -240, true}, {"6 minutes slow", -360, false},
               {"6 minutes fast", 360, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = InstantWaits(&waits);
    o.now = [skew = c.skew] { return UnixNow() + skew; };
    Client client(coord.url(), key, "rig-1", o);
    Error err = client.Register(Background(), "m", 1, "d");
    EXPECT_EQ(!err, c.accepted) << err.Message();
    if (!c.accepted) {
      EXPECT_NE(err.Message().find("away from the coordinator's clock"), std::string::npos);
    }
  }

  // A signature over another text, or by another key, is refused.
  Options forged = InstantWaits(&waits);
  forged.sign = [&](std::string_view text) { return key.SignText(std::string(text) + "x"); };
  EXPECT_TRUE(Client(coord.url(), key, "rig-1", forged)
                  .Register(Background(), "m", 1, "d")
                  .Message()
                  .starts_with("register status 401: "));
  Client impostor(coord.url(), other, "rig-1");
  EXPECT_EQ(impostor.Heartbeat(Background()).Message(),
            fmt::format("heartbeat rejected: signed by {}, but worker rig-1 registered as {}", other.AddressHex(),
                        key.AddressHex()));
  Client stranger(coord.url(), other, "rig-2");
  EXPECT_EQ(stranger.Heartbeat(Background()).Message(), "heartbeat rejected: worker rig-2 is not registered");
  EXPECT_TRUE(stranger.PollJob(Background()).error().Message().starts_with("poll job status 401: "));
}

TEST(ClientCoordinator, ResultThatIsNotUTF8CannotBeVerifiedByTheCoordinator) {
  // The signed hash covers the bytes the job produced, but the body carries
  // U+FFFD in place of the bad bytes: the coordinator hashes what it got and
  // finds another signer.
  Coordinator coord({"--job", R"({"id":1,"task_type":"llama_cpp","payload":"{}"})"});
  const auto key = Key(0x42);
  Client client(coord.url(), key, "rig-1");
  ASSERT_FALSE(client.Register(Background(), "m", 1, "d"));
  ASSERT_TRUE(client.PollJob(Background()).value().has_value());
  Error err = client.SubmitResult(Background(), 1, "cut \xe4\xb8");
  EXPECT_TRUE(err.Message().starts_with("submit result status 401: ")) << err.Message();
}

}  // namespace
}  // namespace zent::client
