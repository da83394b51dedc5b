// tighten on Windows, read back: a protected DACL with one entry that grants
// the current user full access and nothing else.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "securefile/internal.h"
#include "securefile/securefile.h"
#include "support/support.h"

namespace zent::securefile {
namespace {

using zent::testing::ReadFile;
using zent::testing::TempDir;

// Wine keeps no access lists on files: it answers every query with one made
// up from the Unix permission bits, so only a real Windows can show what
// tighten stored.
using testing::UnderWine;

std::vector<unsigned char> CurrentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  return std::vector<unsigned char>(static_cast<unsigned char*>(sid),
                                    static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
}

TEST(WindowsTighten, LeavesOneProtectedEntryForTheCurrentUser) {
  TempDir dir;
  auto path = dir / "worker.key";
  ASSERT_TRUE(WriteSecret(path, "secret\n").ok());
  EXPECT_EQ(ReadFile(path), "secret\n");
  if (UnderWine()) GTEST_SKIP() << "Wine stores no file access lists to read back";

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.native();
  ASSERT_EQ(::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE), 0);
  // The system may store GENERIC_ALL as the file rights it stands for.
  EXPECT_TRUE(allowed->Mask == GENERIC_ALL || allowed->Mask == FILE_ALL_ACCESS) << std::hex << allowed->Mask;
  auto user = CurrentUserSid();
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, user.data()));
  ::LocalFree(sd);
}

TEST(WindowsTighten, NamesTheFailedStep) {
  TempDir dir;
  Error err = tighten(dir / "missing");
  EXPECT_EQ(err.Message().rfind("read acl: ", 0), 0u) << err.Message();
}

// The key is owner-only from its creation on: the check after writing finds
// the list it was created with, and a file made under the directory's rules
// (as the key was once made, to be narrowed after closing) is refused. Wine
// shows the difference: it keeps what creation asked for as permission bits,
// while a list set after closing leaves the file readable by everyone.
TEST(WindowsTighten, OnlyAFileCreatedOwnerOnlyPassesTheCheck) {
  TempDir dir;
  ASSERT_TRUE(WriteSecret(dir / "worker.key", "secret\n").ok());
  EXPECT_TRUE(tighten(dir / "worker.key").ok());
  ASSERT_TRUE(WritePublic(dir / "inherited.key", "secret\n").ok());
  Error err = tighten(dir / "inherited.key");
  EXPECT_NE(err.Message().find("open to others than the current user"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace zent::securefile
