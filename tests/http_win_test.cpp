// The TLS options of the Windows build (libcurl over Schannel), under Wine.
// Antivirus HTTPS scanning and firewalls that block revocation lookups are
// not there to be met, so this checks what every transfer is given.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>

#include "http/trust.h"

namespace zent::http {
namespace {

TEST(WindowsTLS, EveryTransferChecksRevocationOnlyAsFarAsItCan) {
  EXPECT_EQ(SSLOptions() & CURLSSLOPT_REVOKE_BEST_EFFORT, CURLSSLOPT_REVOKE_BEST_EFFORT);
  // Never switched off altogether: a certificate known to be revoked must
  // still be refused.
  EXPECT_EQ(SSLOptions() & CURLSSLOPT_NO_REVOKE, 0);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(h);
  EXPECT_TRUE(ApplySSLOptions(h.get()).ok()) << "this libcurl refuses the options";
}

}  // namespace
}  // namespace zent::http
