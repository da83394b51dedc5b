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

TEST(WindowsObjects, TheMutexCarriesTheUsersSidAndGoesWithRelease) {
  std::string sid = currentUserSID();
  EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
  std::string name = MutexName(sid);
  EXPECT_FALSE(mutexExists(name));
  EXPECT_EQ(firstWorkerProcess(), 0u);
  auto lock = Acquire("");
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_TRUE(mutexExists(name));
  // The holder's process id, which a second start lets take the foreground
  // before it wakes it; a start that finds the lock taken leaves it alone.
  EXPECT_EQ(firstWorkerProcess(), GetCurrentProcessId());
  EXPECT_FALSE(Acquire("").has_value());
  EXPECT_EQ(firstWorkerProcess(), GetCurrentProcessId());
  lock->Release();
  lock->Release();
  EXPECT_FALSE(mutexExists(name));
  EXPECT_EQ(firstWorkerProcess(), 0u);
}

}  // namespace
}  // namespace zent::instance
