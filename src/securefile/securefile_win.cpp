// The owner-only file on Windows: created with a protected access list of
// one entry granting the current user full access, so nothing inheritable
// from the directory ever applies to it, then read back and checked. Wine
// keeps no list of its own: it turns the one given at creation into Unix
// permission bits and reports a list made from them.
#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <vector>

#include "base/files.h"
#include "base/winerror.h"
#include "securefile/internal.h"

namespace zent::securefile {

namespace {

struct localFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The TOKEN_USER of this process: the user it runs as.
Result<std::vector<unsigned char>> currentUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(Error::New(WinErrorText(::GetLastError())));
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return Fail(Error::New(WinErrorText(code)));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (sid == nullptr || !::IsValidSid(sid)) return Fail(Error::New("current user sid is invalid"));
  return buf;
}

PSID sidOf(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// One entry: the current user, full access, inherited by nothing.
Result<std::unique_ptr<ACL, localFreer>> ownerOnlyAcl(PSID sid) {
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  PACL raw = nullptr;
  if (DWORD code = ::SetEntriesInAclW(1, &ea, nullptr, &raw); code != ERROR_SUCCESS) {
    Error sysErr = Error::New(WinErrorText(code));
    return Fail(Wrapf(sysErr, "build acl: {}", sysErr));
  }
  return std::unique_ptr<ACL, localFreer>(raw);
}

// Whether the list lets nobody but the current user in: every entry that
// grants access names the user or the system itself (LocalSystem, which
// reads every file anyway, and which Wine adds to every list it reports),
// none is inherited from the directory, and the user has one.
bool isOwnerOnly(const ACL* dacl, PSID user) {
  if (dacl == nullptr) return false;  // no list at all: everyone may open it
  bool userAllowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &raw)) return false;
    const auto* ace = static_cast<const ACE_HEADER*>(raw);
    if (ace->AceFlags & INHERITED_ACE) return false;
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(raw)->SidStart);
    if (::EqualSid(sid, user)) {
      userAllowed = true;
    } else if (!::IsWellKnownSid(sid, WinLocalSystemSid)) {
      return false;
    }
  }
  return userAllowed;
}

}  // namespace

Error withOwnerOnlySecurity(const std::function<Error(const void* security)>& write) {
  auto user = currentUser();
  if (!user) return Wrapf(user.error(), "current user: {}", user.error());
  auto acl = ownerOnlyAcl(sidOf(*user));
  if (!acl) return acl.error();
  SECURITY_DESCRIPTOR sd{};
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl->get(), FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    Error sysErr = Error::New(WinErrorText(::GetLastError()));
    return Wrapf(sysErr, "build acl: {}", sysErr);
  }
  SECURITY_ATTRIBUTES sa{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = &sd, .bInheritHandle = FALSE};
  return write(&sa);
}

Error tighten(const std::filesystem::path& path) {
  auto user = currentUser();
  if (!user) return Wrapf(user.error(), "current user: {}", user.error());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD code = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &dacl, nullptr, &raw);
  if (code != ERROR_SUCCESS) {
    Error sysErr = Error::New(WinErrorText(code));
    return Wrapf(sysErr, "read acl: {}", sysErr);
  }
  std::unique_ptr<void, localFreer> sd(raw);
  if (!isOwnerOnly(dacl, sidOf(*user))) {
    return Errorf("{} is open to others than the current user (the file system kept another access list)",
                  PathToUTF8(path));
  }
  return {};
}

}  // namespace zent::securefile
