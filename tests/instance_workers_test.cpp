// The record each worker publishes about itself, and the judgement of
// whether a record still stands for the process under its id: Windows
// hands process ids out again, and a record a crashed worker left behind
// must never lead a stop to another program.
#include <gtest/gtest.h>

#include "instance/workers.h"

namespace zent::instance {
namespace {

const Published kWorker{.pid = 4711,
                        .created = 133'500'000'000'000'000ULL,
                        .exe = R"(C:\Users\Ann\AppData\Local\Programs\ZENT GPU Worker\zent-gpu-worker.exe)",
                        .args = {"-gpu", "1"},
                        .card = "gpu-GPU-0b1c"};

TEST(WorkerRecord, ReadsBackWhatItWrote) {
  auto back = ParseRecord(FormatRecord(kWorker));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->pid, kWorker.pid);
  EXPECT_EQ(back->created, kWorker.created);
  EXPECT_EQ(back->exe, kWorker.exe);
  EXPECT_EQ(back->args, kWorker.args);
  EXPECT_EQ(back->card, kWorker.card);
  // An argument that holds quotes, spaces and non-ASCII text comes back as it went.
  Published odd = kWorker;
  odd.args = {"-config", R"(D:\卡 "1"\config.yaml)", ""};
  odd.card.clear();
  auto oddBack = ParseRecord(FormatRecord(odd));
  ASSERT_TRUE(oddBack.has_value());
  EXPECT_EQ(oddBack->args, odd.args);
  EXPECT_EQ(oddBack->card, "");
}

TEST(WorkerRecord, RefusesARecordThatCannotBeChecked) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"not JSON", "4711"},
      {"no pid", R"({"created":1,"exe":"a.exe"})"},
      {"pid 0", R"({"pid":0,"created":1,"exe":"a.exe"})"},
      {"negative pid", R"({"pid":-4,"created":1,"exe":"a.exe"})"},
      {"pid past 32 bits", R"({"pid":4294967296,"created":1,"exe":"a.exe"})"},
      {"pid as text", R"({"pid":"4711","created":1,"exe":"a.exe"})"},
      {"no creation time", R"({"pid":4711,"exe":"a.exe"})"},
      {"creation time 0", R"({"pid":4711,"created":0,"exe":"a.exe"})"},
      {"negative creation time", R"({"pid":4711,"created":-1,"exe":"a.exe"})"},
      {"no executable", R"({"pid":4711,"created":1})"},
      {"empty executable", R"({"pid":4711,"created":1,"exe":""})"},
      {"arguments not a list", R"({"pid":4711,"created":1,"exe":"a.exe","args":"-gpu 1"})"},
      {"an argument not text", R"({"pid":4711,"created":1,"exe":"a.exe","args":["-gpu",1]})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseRecord(c.text).has_value()) << c.name;
}

TEST(WorkerRecord, StandsForTheProcessOnlyWhileItIsTheSameOne) {
  const std::string exe = kWorker.exe;
  const uint64_t at = kWorker.created;
  Published unknownTime = kWorker;
  unknownTime.created = 0;
  const struct {
    const char* name;
    Published rec;
    std::optional<Seen> seen;
    Still want;
  } cases[] = {
      {"the same process", kWorker, Seen{at, exe}, Still::Same},
      {"the path in other ASCII case", kWorker,
       Seen{at, R"(c:\users\ann\appdata\local\programs\zent gpu worker\ZENT-GPU-WORKER.EXE)"}, Still::Same},
      {"no process under the id", kWorker, std::nullopt, Still::Gone},
      {"the id reused later", kWorker, Seen{at + 10'000'000, exe}, Still::Reused},
      {"the id reused by the same program", kWorker, Seen{at + 1, exe}, Still::Reused},
      {"another program at the same instant", kWorker, Seen{at, R"(C:\Windows\System32\notepad.exe)"}, Still::Reused},
      {"another copy of the worker", kWorker, Seen{at, R"(D:\portable\zent-gpu-worker.exe)"}, Still::Reused},
      {"the executable unreadable", kWorker, Seen{at, ""}, Still::Reused},
      {"the creation time unknown", kWorker, Seen{0, exe}, Still::Reused},
      {"a record without a time", unknownTime, Seen{0, exe}, Still::Reused},
  };
  for (const auto& c : cases) EXPECT_EQ(Judge(c.rec, c.seen), c.want) << c.name;
}

}  // namespace
}  // namespace zent::instance
