// Which setup program a worker runs, by the signatures of both: a signed
// worker is replaced only by a validly signed setup of the same publisher.
#include <gtest/gtest.h>

#include "update/trial.h"

namespace zent::update::trial {
namespace {

using S = Signature::State;

TEST(Publisher, OnlyAValidSignatureOfTheSamePublisherReplacesASignedWorker) {
  const Signature unsigned_{};
  const Signature ours{S::Valid, "3021311f301d", "ZENT Labs Ltd", ""};
  const Signature oursRenewed{S::Valid, "3021311f301d", "ZENT Labs Ltd", ""};  // a new key, the same subject
  const Signature oursExpired{S::Invalid, "3021311f301d", "ZENT Labs Ltd", "CERT_E_EXPIRED"};
  const Signature theirs{S::Valid, "30213120aa01", "Other Corp", ""};
  const Signature tampered{S::Invalid, "3021311f301d", "ZENT Labs Ltd", "TRUST_E_BAD_DIGEST"};
  const Signature unreadable{S::Valid, "", "", ""};
  const struct {
    const char* name;
    Signature running, setup;
    const char* error;  // empty: runs
  } cases[] = {
      {"an unsigned worker takes an unsigned setup", unsigned_, unsigned_, ""},
      {"an unsigned worker takes a signed one", unsigned_, theirs, ""},
      {"the same publisher", ours, ours, ""},
      {"the publisher's renewed certificate", ours, oursRenewed, ""},
      {"a worker whose own certificate expired", oursExpired, ours, ""},
      {"an unsigned setup", ours, unsigned_, "its setup program is not signed, while this worker is signed by \"ZENT Labs Ltd\""},
      {"a setup changed after signing", ours, tampered, "its setup program's signature is not valid (TRUST_E_BAD_DIGEST)"},
      {"an expired setup signature", ours, oursExpired, "not valid (CERT_E_EXPIRED)"},
      {"another publisher", ours, theirs, "signed by \"Other Corp\", not by \"ZENT Labs Ltd\""},
      {"a setup whose signer cannot be read", ours, unreadable, "its setup program's signer cannot be read"},
      {"a worker whose signer cannot be read", unreadable, ours, "this worker is signed, but its signer cannot be read"},
  };
  for (const auto& c : cases) {
    Error err = SamePublisher(c.running, c.setup);
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
    }
  }
}

}  // namespace
}  // namespace zent::update::trial
