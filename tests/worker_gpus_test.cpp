// One worker per card, the worker executable on a machine whose nvidia-smi
// (a stand-in) reports two cards: -list-gpus and its errors, an unknown card
// refused before anything is written, and two card workers side by side
// against the reference coordinator, each with its own key and card, each
// paid job tied to its card, a second start for a card waking that card's
// worker, and the plain worker's identity left as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.h"
#include "signer/signer.h"
#include "support/eventually.h"
#include "support/standins.h"
#include "support/support.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

const std::vector<testing::NvidiaSmiStandin::Card> kCards = {
    {0, "GPU-aaaa-0000", "NVIDIA GeForce RTX 4090", 24564, "555.42"},
    {1, "GPU-bbbb-1111", "NVIDIA RTX A4000", 16376, "555.42"},
};

class WorkerGPUsTest : public ::testing::Test {
 protected:
  std::vector<std::string> OnPath(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"PATH=" + smi_.dir().string() + ":/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  fs::path CardConfig(const std::string& uuid) const {
    return box_.root() / "xdg" / "zent-gpu-worker" / ("gpu-" + uuid) / "config.yaml";
  }
  fs::path CardKey(const std::string& uuid) const {
    return box_.root() / "xdg" / "ZENT" / "gpu-share" / ("gpu-" + uuid) / "worker.key";
  }
  static std::string Address(const testing::WorkerProcess& w) {
    auto at = w.Output().find(" address 0x");
    return at == std::string::npos ? "" : w.Output().substr(at + 9, 42);
  }

  testing::WorkerSandbox box_;
  testing::NvidiaSmiStandin smi_{box_.root() / "smi", kCards};
};

TEST_F(WorkerGPUsTest, ListGPUsAndUnknownCards) {
  testing::TempDir empty;  // an nvidia-smi that lists nothing
  WriteFile(empty / "nvidia-smi", "#!/bin/sh\nexit 0\n");
  fs::permissions(empty / "nvidia-smi", fs::perms(0755));
  const std::string both = "GPU 0 GPU-aaaa-0000 NVIDIA GeForce RTX 4090, GPU 1 GPU-bbbb-1111 NVIDIA RTX A4000";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string out;  // the whole output for -list-gpus' table, else a line in it
  } cases[] = {
      {{"-list-gpus"}, OnPath(), 0,
       "0\tGPU-aaaa-0000\tNVIDIA GeForce RTX 4090\t24564 MiB\t555.42\n"
       "1\tGPU-bbbb-1111\tNVIDIA RTX A4000\t16376 MiB\t555.42\n"},
      {{"-list-gpus"}, {"PATH=" + empty.path().string() + ":/usr/bin:/bin"}, 1,
       "no GPU was found (nvidia-smi lists no card) / 找不到顯示卡（nvidia-smi 沒有列出任何顯示卡）"},
      {{"-list-gpus"}, {"PATH=/usr/bin:/bin"}, 1, "no GPU was found"},
      {{"-gpu", "2"}, OnPath(), 1,
       "unknown GPU \"2\"; this machine has " + both + " / 找不到顯示卡 \"2\"；本機有 " + both},
      {{}, OnPath({"ZENT_GPU=GPU-cccc"}), 1, "unknown GPU \"GPU-cccc\"; this machine has " + both},
      {{"-gpu", "0"}, {"PATH=/usr/bin:/bin"}, 1,
       "unknown GPU \"0\": nvidia-smi lists no card to choose / 找不到顯示卡 \"0\"：nvidia-smi 沒有列出可選的顯示卡"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), fmt::join(c.env, " ")));
    auto w = box_.Start(c.args, c.env);
    EXPECT_EQ(w->Wait(), c.code) << w->Output();
    if (c.code == 0) {
      EXPECT_EQ(w->Output(), c.out);
    } else {
      EXPECT_NE(w->Output().find(c.out), std::string::npos) << w->Output();
    }
  }
  // Refused before anything was written: no key, no config, no lock.
  EXPECT_FALSE(fs::exists(box_.root() / "xdg")) << "an unknown card wrote files";
}

TEST_F(WorkerGPUsTest, TwoCardsTwoWorkersSideBySide) {
  coordinator::Coordinator coord({});
  coordinator::Server server(coord);
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  const std::string url = fmt::format("http://127.0.0.1:{}", *port);

  // The machine's plain worker, from before: its key stays its own.
  fs::create_directories(box_.Key().parent_path());
  ASSERT_FALSE(signer::SaveNew(box_.Key()));
  const std::string plainAddress = signer::Load(box_.Key())->AddressHex();
  // Its sign-in entry too: the card workers (autostart on, by default) leave
  // it alone rather than start or remove the plain worker through it.
  const fs::path signIn = box_.root() / "xdg" / "autostart" / "zent-gpu-worker.desktop";
  WriteFile(signIn, "[Desktop Entry]\nExec=/opt/zent/zent-gpu-worker -autostart\n");

  // A paid job's program that prints what CUDA would be told.
  const fs::path job = box_.root() / "job" / "llama-cli", model = box_.root() / "job" / "model.gguf";
  WriteFile(job, "#!/bin/sh\nenv | grep '^CUDA_' | sort\n");
  fs::permissions(job, fs::perms(0755));
  WriteFile(model, "model");
  for (const auto& card : kCards) {
    WriteFile(CardConfig(card.uuid),
              fmt::format("heartbeat_interval_sec: 1\npoll_interval_sec: 1\n"
                          "llama_cli_path: {}\nmodel_path: {}\npublic_good:\n  enabled: false\n",
                          job.string(), model.string()));
  }
  coord.Enqueue({{"id", 1}, {"task_type", "llama_cpp"}, {"payload", MarshalJSON({{"prompt", "env"}, {"n_predict", 8}})}});

  // Card 1 chosen by its UUID in config.yaml's letter case of choice;
  // CUDA_VISIBLE_DEVICES of the worker's own environment is replaced.
  auto one = box_.Start({"-server", url, "-gpu", "gpu-BBBB-1111"},
                        OnPath({"ZENT_BENCHMARK_SECONDS=1", "CUDA_VISIBLE_DEVICES=0,1"}));
  ASSERT_TRUE(one->WaitFor("worker registered with coordinator", 20s)) << one->Output();
  ASSERT_TRUE(testing::Eventually([&] { return coord.State()["results"].contains("1"); }, 30s))
      << coord.State().dump() << one->Output();
  EXPECT_EQ(coord.State()["results"]["1"], "CUDA_DEVICE_ORDER=PCI_BUS_ID\nCUDA_VISIBLE_DEVICES=GPU-bbbb-1111\n");

  auto zero = box_.Start({"-server", url, "-gpu", "0"}, OnPath({"ZENT_BENCHMARK_SECONDS=1"}));
  ASSERT_TRUE(zero->WaitFor("worker registered with coordinator", 20s)) << zero->Output();
  const std::string a0 = Address(*zero), a1 = Address(*one);
  ASSERT_FALSE(a0.empty());
  EXPECT_NE(a0, a1);
  EXPECT_NE(a0, plainAddress);
  EXPECT_NE(a1, plainAddress);
  EXPECT_EQ(signer::Load(CardKey("GPU-aaaa-0000"))->AddressHex(), a0);
  EXPECT_EQ(signer::Load(CardKey("GPU-bbbb-1111"))->AddressHex(), a1);
  EXPECT_EQ(signer::Load(box_.Key())->AddressHex(), plainAddress);
  EXPECT_NE(zero->Output().find("this worker serves GPU 0 GPU-aaaa-0000 NVIDIA GeForce RTX 4090 alone "
                                "(CUDA_VISIBLE_DEVICES=GPU-aaaa-0000)"),
            std::string::npos)
      << zero->Output();

  // Each registers its own card, detected for that card alone.
  ASSERT_TRUE(testing::Eventually([&] {
    Json s = coord.State();
    return s["heartbeats"].contains(a0) && s["heartbeats"].contains(a1);
  }, 20s)) << coord.State().dump();
  Json beats = coord.State()["heartbeats"];
  EXPECT_EQ(beats[a0]["gpuModel"], "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(beats[a0]["vramMB"], 24564);
  EXPECT_EQ(beats[a1]["gpuModel"], "NVIDIA RTX A4000");
  EXPECT_EQ(beats[a1]["vramMB"], 16376);

  // A second start for card 0, by its UUID, wakes card 0's worker only.
  auto again = box_.Start({"-gpu", "GPU-aaaa-0000"}, OnPath());
  EXPECT_EQ(again->Wait(), 0) << again->Output();
  EXPECT_TRUE(zero->WaitFor("another start asked for this worker; it is already running (state ")) << zero->Output();
  EXPECT_NE(zero->Output().find(" GPU 0) / "), std::string::npos) << zero->Output();
  EXPECT_EQ(one->Output().find("another start asked"), std::string::npos);

  EXPECT_EQ(ReadFile(signIn), "[Desktop Entry]\nExec=/opt/zent/zent-gpu-worker -autostart\n");
  EXPECT_EQ(coord.State()["heartbeats"][a0]["autostart"], false);

  for (auto* w : {zero.get(), one.get()}) {
    w->Signal(SIGTERM);
    EXPECT_EQ(w->Wait(), 0) << w->Output();
  }
  server.Stop();
}

// A plain worker beside a card's own: the plain worker offers the best card
// (card 0 here) and does not start while card 0's worker serves it, saying
// who holds it; once card 0's worker is gone the plain worker runs, its
// paid jobs tied to card 0 as a card worker's are, and now card 0's worker
// is the one refused. -status without -gpu lists the card workers that run.
TEST_F(WorkerGPUsTest, APlainWorkerAndACardsWorkerNeverShareTheCard) {
  coordinator::Coordinator coord({});
  coordinator::Server server(coord);
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  const std::string url = fmt::format("http://127.0.0.1:{}", *port);
  const fs::path job = box_.root() / "job" / "llama-cli", model = box_.root() / "job" / "model.gguf";
  WriteFile(job, "#!/bin/sh\nenv | grep '^CUDA_' | sort\n");
  fs::permissions(job, fs::perms(0755));
  WriteFile(model, "model");
  const std::string settings = fmt::format(
      "autostart: false\nheartbeat_interval_sec: 1\npoll_interval_sec: 1\nllama_cli_path: {}\nmodel_path: {}\n"
      "public_good:\n  enabled: false\n",
      job.string(), model.string());
  WriteFile(CardConfig("GPU-aaaa-0000"), settings);
  WriteFile(box_.cwd() / "config.yaml", settings);

  auto zero = box_.Start({"-server", url, "-gpu", "0"}, OnPath({"ZENT_BENCHMARK_SECONDS=1"}));
  ASSERT_TRUE(zero->WaitFor("worker registered with coordinator", 20s)) << zero->Output();
  auto listed = box_.Start({"-status"}, OnPath());
  EXPECT_EQ(listed->Wait(), 0) << listed->Output();
  EXPECT_NE(listed->Output().find("\ngpu-GPU-aaaa-0000\t"), std::string::npos) << listed->Output();

  auto plain = box_.Start({"-server", url}, OnPath());
  EXPECT_EQ(plain->Wait(), 1) << plain->Output();
  EXPECT_NE(plain->Output().find("GPU 0 GPU-aaaa-0000 NVIDIA GeForce RTX 4090 is in use by another ZENT GPU worker "
                                 "(process "),
            std::string::npos)
      << plain->Output();
  zero->Signal(SIGTERM);
  EXPECT_EQ(zero->Wait(), 0) << zero->Output();

  coord.Enqueue({{"id", 1}, {"task_type", "llama_cpp"}, {"payload", MarshalJSON({{"prompt", "env"}, {"n_predict", 8}})}});
  plain = box_.Start({"-server", url}, OnPath({"ZENT_BENCHMARK_SECONDS=1", "CUDA_VISIBLE_DEVICES=0,1"}));
  ASSERT_TRUE(testing::Eventually([&] { return coord.State()["results"].contains("1"); }, 30s))
      << coord.State().dump() << plain->Output();
  EXPECT_EQ(coord.State()["results"]["1"], "CUDA_DEVICE_ORDER=PCI_BUS_ID\nCUDA_VISIBLE_DEVICES=GPU-aaaa-0000\n");

  auto late = box_.Start({"-server", url, "-gpu", "GPU-aaaa-0000"}, OnPath());
  EXPECT_EQ(late->Wait(), 1) << late->Output();
  EXPECT_NE(late->Output().find("is in use by another ZENT GPU worker (process "), std::string::npos) << late->Output();
  // Card 1 is nobody's: its worker starts beside the plain one.
  WriteFile(CardConfig("GPU-bbbb-1111"), settings);
  auto one = box_.Start({"-server", url, "-gpu", "1"}, OnPath({"ZENT_BENCHMARK_SECONDS=1"}));
  EXPECT_TRUE(one->WaitFor("worker registered with coordinator", 20s)) << one->Output();
  for (auto* w : {plain.get(), one.get()}) {
    w->Signal(SIGTERM);
    EXPECT_EQ(w->Wait(), 0) << w->Output();
  }
  server.Stop();
}

}  // namespace
}  // namespace zent::worker
