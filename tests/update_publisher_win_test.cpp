// The signatures the update's publisher check reads through Windows'
// own checks, on copies of a test program signed with throwaway
// certificates under a throwaway root (scripts/sign-test-programs.sh):
// unsigned, signed but not trusted, valid, changed after signing, and
// another publisher's; and a renewed certificate (a new key, the same
// subject) counted as the same publisher.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "support/support.h"
#include "update/trial.h"

namespace zent::update::trial {
namespace {

namespace fs = std::filesystem;
using S = Signature::State;

fs::path signedDir() { return testing::BuildDir() / "tests" / "signed"; }
Signature of(const char* name) { return SignatureOf(signedDir() / name); }

// Trusts the throwaway root for this user, as a publisher's real root is
// trusted on every Windows; taken out again at the end.
class TrustedRoot {
 public:
  TrustedRoot() {
    const std::string der = testing::ReadFile(signedDir() / "root.der");
    ok_ = CertAddEncodedCertificateToSystemStoreW(L"Root", reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size()));
    if (ok_) {
      cert_ = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                           static_cast<DWORD>(der.size()));
    }
  }
  ~TrustedRoot() {
    if (cert_ == nullptr) return;
    if (HCERTSTORE store = CertOpenSystemStoreW(0, L"Root")) {
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert_,
                                                            nullptr)) {
        CertDeleteCertificateFromStore(found);
      }
      CertCloseStore(store, 0);
    }
    CertFreeCertificateContext(cert_);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  PCCERT_CONTEXT cert_ = nullptr;
};

// Wine's WinVerifyTrust checks a signature's digest but accepts a chain to
// a root nobody trusts: what only Windows shows is asserted only there.
bool underWine() { return testing::UnderWine(); }

TEST(Signatures, AnUntrustedSignatureIsReadButNotValid) {
  EXPECT_EQ(of("unsigned.exe").state, S::Unsigned);
  const Signature ours = of("ours.exe");
  EXPECT_EQ(ours.name, "ZENT Test Publisher");
  EXPECT_FALSE(ours.subject.empty());
  EXPECT_EQ(ours.subject, of("ours-renewed.exe").subject) << "a renewal keeps the subject";
  EXPECT_NE(ours.subject, of("theirs.exe").subject);
  if (underWine()) {
    GTEST_LOG_(INFO) << "Wine takes a root nobody trusts for trusted: " << (ours.state == S::Valid ? "valid" : ours.why);
    return;
  }
  EXPECT_EQ(ours.state, S::Invalid) << "a root nobody trusts";
  EXPECT_NE(ours.why.find("CERT_E_UNTRUSTEDROOT"), std::string::npos) << ours.why;
  // A worker signed that way still wants its releases signed validly.
  EXPECT_TRUE(SamePublisher(ours, of("unsigned.exe")));
  EXPECT_TRUE(SamePublisher(ours, of("ours-renewed.exe")));
}

TEST(Signatures, UnderATrustedRootOnlyTheSamePublishersValidSetupRuns) {
  TrustedRoot root;
  ASSERT_TRUE(root.ok());
  const Signature ours = of("ours.exe");
  ASSERT_EQ(ours.state, S::Valid) << ours.why;
  const struct {
    const char* setup;
    S state;
    const char* error;  // empty: runs
  } cases[] = {
      {"ours.exe", S::Valid, ""},
      {"ours-renewed.exe", S::Valid, ""},
      {"theirs.exe", S::Valid, "signed by \"Other Publisher\", not by \"ZENT Test Publisher\""},
      {"tampered.exe", S::Invalid, "TRUST_E_BAD_DIGEST"},
      {"unsigned.exe", S::Unsigned, "its setup program is not signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    const Signature setup = of(c.setup);
    EXPECT_EQ(setup.state, c.state) << setup.why;
    Error err = SamePublisher(ours, setup);
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }
  // An unsigned worker (the owner's own build) takes whatever the digest pinned.
  EXPECT_FALSE(SamePublisher(of("unsigned.exe"), of("theirs.exe")));
}

}  // namespace
}  // namespace zent::update::trial
