// The heap after many hand-overs: tasks that come and go in threads of their
// own, several at once, each with a large passing buffer and many small
// blocks, and now and then a small block that stays, give their memory back
// once the work is over. A program of its own: the allocator's settings and
// arenas belong to the whole process.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"

namespace zent {
namespace {

long rssAnonKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// One task's allocations: a buffer of half a megabyte (a download's, an unpacked
// file's) and a megabyte in small blocks, all touched and freed.
void passingWork() {
  auto buffer = std::make_unique<char[]>(512 << 10);
  std::memset(buffer.get(), 1, 512 << 10);
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 256; ++i) {
    blocks.push_back(std::make_unique<char[]>(4096));
    std::memset(blocks.back().get(), 1, 4096);
  }
}

TEST(Heap, ManyHandOversGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator, with its own quarantine, takes the place of the C library's";
#endif
  KeepHeapCompact();
  constexpr int kRounds = 20, kTasks = 4;
  const long before = rssAnonKiB();
  ASSERT_GT(before, 0);
  // What stays from each round: small blocks between the freed ones.
  std::vector<std::unique_ptr<char[]>> kept;
  std::mutex keptMu;
  for (int round = 0; round < kRounds; ++round) {
    std::barrier together(kTasks);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        together.arrive_and_wait();
        passingWork();
        if (t == 0) {
          std::lock_guard lock(keptMu);
          kept.push_back(std::make_unique<char[]>(64));
        }
        passingWork();
      });
    }
    for (auto& task : tasks) task.join();
  }
  ReturnFreedMemory();
  // The 20 small blocks kept pin a page each at most.
  EXPECT_LT(rssAnonKiB() - before, 512) << "before: " << before << " KiB";
}

}  // namespace
}  // namespace zent
