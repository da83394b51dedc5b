// The Windows objects behind the lock, seen from outside the module.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "instance/instance.h"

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
  EXPECT_FALSE(Held("").value_or(true));
  auto lock = Acquire("");
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_TRUE(mutexExists(name));
  // -status sees the running worker, and looking leaves the mutex to it.
  EXPECT_TRUE(Held("").value_or(false));
  lock->Release();
  lock->Release();
  EXPECT_FALSE(mutexExists(name));
  EXPECT_FALSE(Held("").value_or(true));
}

}  // namespace
}  // namespace zent::instance
