// An executable's Authenticode signature through the system's own checks:
// WinVerifyTrust with the Authenticode policy decides whether it is valid,
// and the signer's certificate is read from the file's embedded PKCS #7
// signature (the certificate its signer information names by issuer and
// serial number).
#include <windows.h>
// After windows.h, which they need.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

#include "base/text.h"
#include "base/utf16.h"
#include "digest/digest.h"
#include "update/trial.h"

namespace zent::update::trial {

namespace fs = std::filesystem;

namespace {

std::string trustError(LONG code) {
  const struct {
    LONG code;
    const char* name;
  } names[] = {
      {LONG(TRUST_E_NOSIGNATURE), "TRUST_E_NOSIGNATURE"},   {LONG(TRUST_E_BAD_DIGEST), "TRUST_E_BAD_DIGEST"},
      {LONG(CERT_E_UNTRUSTEDROOT), "CERT_E_UNTRUSTEDROOT"}, {LONG(CERT_E_CHAINING), "CERT_E_CHAINING"},
      {LONG(CERT_E_EXPIRED), "CERT_E_EXPIRED"},             {LONG(CERT_E_REVOKED), "CERT_E_REVOKED"},
      {LONG(TRUST_E_EXPLICIT_DISTRUST), "TRUST_E_EXPLICIT_DISTRUST"},
      {LONG(CRYPT_E_SECURITY_SETTINGS), "CRYPT_E_SECURITY_SETTINGS"},
      {LONG(TRUST_E_SUBJECT_NOT_TRUSTED), "TRUST_E_SUBJECT_NOT_TRUSTED"},
      {LONG(CERT_E_WRONG_USAGE), "CERT_E_WRONG_USAGE"},
  };
  for (const auto& n : names) {
    if (n.code == code) return fmt::format("{} (0x{:08X})", n.name, static_cast<uint32_t>(code));
  }
  return fmt::format("WinVerifyTrust 0x{:08X}", static_cast<uint32_t>(code));
}

// WinVerifyTrust's verdict on the file's embedded signature.
LONG verify(const fs::path& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // No revocation lookup: the watcher may run with no network at all, and a
  // lookup that cannot be made would fail every update.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  // INVALID_HANDLE_VALUE: there is no user to ask.
  const LONG r = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return r;
}

// The signer's certificate subject (DER, hex) and its display name; false
// when the file carries no embedded signature.
bool signer(const fs::path& path, Signature& s) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  DWORD encoding = 0, content = 0, format = 0;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &msg, nullptr)) {
    return false;
  }
  DWORD size = 0;
  std::vector<BYTE> info;
  if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
    info.resize(size);
    if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, info.data(), &size)) info.clear();
  }
  if (!info.empty()) {
    const auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());
    CERT_INFO wanted{};
    wanted.Issuer = si->Issuer;
    wanted.SerialNumber = si->SerialNumber;
    if (PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                         CERT_FIND_SUBJECT_CERT, &wanted, nullptr)) {
      const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
      s.subject = digest::Hex(std::span<const uint8_t>(subject.pbData, subject.cbData));
      wchar_t name[512] = {};
      if (CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512) > 1) {
        s.name = NarrowUTF16(name);
      }
      CertFreeCertificateContext(cert);
    }
  }
  CryptMsgClose(msg);
  CertCloseStore(store, 0);
  return true;
}

}  // namespace

Signature SignatureOf(const fs::path& path) {
  Signature s;
  const bool embedded = signer(path, s);
  const LONG r = verify(path);
  if (r == ERROR_SUCCESS) {
    s.state = Signature::State::Valid;
  } else if (embedded) {
    s.state = Signature::State::Invalid;
    s.why = trustError(r);
  }
  return s;
}

}  // namespace zent::update::trial
