// `-status` read against locks this test holds and records it plants: what
// it says of a record that cannot be read, of a FIFO in the record's place,
// and of card workers that run beside no plain worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "instance/instance.h"
#include "status/status.h"
#include "support/support.h"
#include "worker/worker.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;

class StatusCommandTest : public ::testing::Test {
 protected:
  // statusCommand's exit code and what it printed.
  std::pair<int, std::string> run(bool json = false) {
    ::testing::internal::CaptureStdout();
    int code = statusCommand(json);
    return {code, ::testing::internal::GetCapturedStdout()};
  }
  fs::path idDir() const { return tmp_ / "xdg" / "ZENT" / "gpu-share"; }

  static status::Snapshot record(std::string state) {
    status::Snapshot s;
    s.state = std::move(state);
    s.reason = {"earning", "Mining with the idle GPU", "閒置顯卡挖礦中"};
    s.startedAt = s.updatedAt = status::UnixNow();
    return s;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", (tmp_ / "xdg").string()};
};

TEST_F(StatusCommandTest, ARecordThatCannotBeReadIsSaidSo) {
  EXPECT_EQ(run().first, kExitNotRunning);
  auto lock = instance::Acquire(lockDir().value());
  ASSERT_TRUE(lock) << lock.error().Message();
  const fs::path file = idDir() / "status.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
    int code;
    std::string says;
  } cases[] = {
      {"none yet", [] {}, 0, "the worker is starting"},
      {"not a record", [&] { testing::WriteFile(file, "{\"state\":7}"); }, 1,
       "a worker runs but its status cannot be read: status record: state is not a text"},
      // Its open would wait for a writer for ever.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 1,
       "cannot be read: read " + file.string() + ": not a regular file"},
      {"a record", [&] { ASSERT_FALSE(status::Save(idDir(), record("mining"))); }, 0, "state       mining\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.plant();
    auto [code, out] = run();
    EXPECT_EQ(code, c.code) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  fs::remove(file);
  testing::WriteFile(file, "garbage");
  auto [code, out] = run(true);
  EXPECT_EQ(code, 1);
  Json j = Json::parse(out);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["error"], "status record: not a JSON object");
}

// Card workers run and the plain worker does not: each card's worker is
// listed (one only starting), and a card folder whose worker has gone is not.
TEST_F(StatusCommandTest, CardWorkersAreListedWithoutGPU) {
  auto a = instance::Acquire(lockDir("gpu-GPU-aaaa").value(), "gpu-GPU-aaaa");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_FALSE(status::Save(idDir() / "gpu-GPU-aaaa", record("mining")));
  auto b = instance::Acquire(lockDir("gpu-GPU-bbbb").value(), "gpu-GPU-bbbb");
  ASSERT_TRUE(b) << b.error().Message();
  fs::create_directories(idDir() / "gpu-GPU-cccc");
  ASSERT_FALSE(status::Save(idDir() / "gpu-GPU-cccc", record("idle")));  // its worker has gone

  auto [code, out] = run();
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "workers of their own cards run (-status -gpu <UUID> shows one) / "
            "各顯示卡的工作機執行中（-status -gpu <UUID> 顯示其一）\n"
            "gpu-GPU-aaaa\tmining\tearning — Mining with the idle GPU / 閒置顯卡挖礦中\n"
            "gpu-GPU-bbbb\tstarting\n");
  auto [jcode, jout] = run(true);
  EXPECT_EQ(jcode, 0);
  Json j = Json::parse(jout);
  EXPECT_EQ(j["running"], true);
  ASSERT_EQ(j["cards"].size(), 2u);
  EXPECT_EQ(j["cards"][0]["card"], "gpu-GPU-aaaa");
  EXPECT_EQ(j["cards"][0]["state"], "mining");
  EXPECT_EQ(j["cards"][1]["state"], "starting");

  a->Release();
  b->Release();
  EXPECT_EQ(run().first, kExitNotRunning);
}

}  // namespace
}  // namespace zent::worker
