// The Windows objects behind the lock, seen from outside the module.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "instance/instance.h"
#include "instance/win.h"

namespace zent::instance {
namespace {

bool mutexExists(const std::string& name) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, WidenUTF8(name).value().c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

bool sectionExists(const std::string& name) {
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, WidenUTF8(name).value().c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

TEST(WindowsObjects, TheMutexCarriesTheUsersSidAndGoesWithRelease) {
  std::string sid = currentUserSID();
  EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
  std::string name = MutexName(sid);
  EXPECT_FALSE(mutexExists(name));
  EXPECT_EQ(firstWorkerProcess(), 0u);
  EXPECT_FALSE(Held("").value_or(true));
  auto lock = Acquire("");
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_TRUE(mutexExists(name));
  // The holder's process id, which a second start lets take the foreground
  // before it wakes it; a start that finds the lock taken leaves it alone.
  EXPECT_EQ(firstWorkerProcess(), GetCurrentProcessId());
  EXPECT_FALSE(Acquire("").has_value());
  EXPECT_EQ(firstWorkerProcess(), GetCurrentProcessId());
  // -status sees the running worker, and looking leaves the mutex to it.
  EXPECT_TRUE(Held("").value_or(false));
  lock->Release();
  lock->Release();
  EXPECT_FALSE(mutexExists(name));
  EXPECT_EQ(firstWorkerProcess(), 0u);
  EXPECT_FALSE(Held("").value_or(true));
}

// One worker per card: each card's worker takes a mutex of its own, and a
// second start for the same card finds that card's taken; -status for a
// card looks at that card's.
TEST(WindowsObjects, EachCardHasAMutexOfItsOwn) {
  const std::string sid = currentUserSID();
  auto zero = Acquire("", "gpu-GPU-aaaa");
  ASSERT_TRUE(zero.has_value()) << zero.error().Message();
  auto one = Acquire("", "gpu-GPU-bbbb");
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_TRUE(mutexExists(MutexName(sid, "gpu-GPU-aaaa")));
  EXPECT_TRUE(mutexExists(MutexName(sid, "gpu-GPU-bbbb")));
  EXPECT_FALSE(mutexExists(MutexName(sid)));
  // Each card's worker publishes its process id under its card's name: the
  // second card's start must not answer for the first card's worker.
  EXPECT_TRUE(sectionExists(MutexName(sid, "gpu-GPU-aaaa") + "-pid"));
  EXPECT_TRUE(sectionExists(MutexName(sid, "gpu-GPU-bbbb") + "-pid"));
  EXPECT_FALSE(sectionExists(MutexName(sid) + "-pid"));
  EXPECT_TRUE(Held("", "gpu-GPU-aaaa").value_or(false));
  EXPECT_FALSE(Held("").value_or(true));
  auto again = Acquire("", "gpu-GPU-aaaa");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrAlreadyRunning));
  zero->Release();
  one->Release();
  EXPECT_FALSE(mutexExists(MutexName(sid, "gpu-GPU-aaaa")));
}

}  // namespace
}  // namespace zent::instance
