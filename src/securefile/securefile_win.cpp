// tighten on Windows: the file's access list becomes one entry granting the
// current user full access, protected so that nothing inheritable from the
// directory applies any more.
#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <vector>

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
  return buf;
}

}  // namespace

Error tighten(const std::filesystem::path& path) {
  auto user = currentUser();
  if (!user) return Wrapf(user.error(), "current user: {}", user.error());
  PSID sid = reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid;
  if (sid == nullptr || !::IsValidSid(sid)) return Error::New("current user sid is invalid");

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
    return Wrapf(sysErr, "build acl: {}", sysErr);
  }
  std::unique_ptr<ACL, localFreer> acl(raw);

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Error::New(ec.message());

  // The name parameter is not const in the API's signature; it is not
  // written to.
  std::wstring name = abs.native();
  DWORD code = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, acl.get(), nullptr);
  if (code != ERROR_SUCCESS) {
    Error sysErr = Error::New(WinErrorText(code));
    return Wrapf(sysErr, "set acl: {}", sysErr);
  }
  return {};
}

}  // namespace zent::securefile
