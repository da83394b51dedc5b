// The deployment's extra CA reaches the worker's plain HTTPS client too:
// trusted besides the system's store, never in place of the checks.
#include <gtest/gtest.h>

#include "http/http.h"
#include "support/httpsmirror.h"

namespace zent::http {
namespace {

TEST(HttpTrust, TheConfiguredCAIsTrustedAndNothingElse) {
  testing::HttpsMirror m;
  ASSERT_TRUE(m.Started()) << m.Error();
  m.Put("hello", "hi");
  testing::TempDir dir;
  testing::TestCA other(dir / "other");
  ASSERT_TRUE(other.Ok());

  auto got = Do(Background(), {.url = m.Base() + "/hello", .ca_file = m.CAFile()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hi");

  for (const std::string& ca : {std::string(), other.CertFile().string()}) {
    SCOPED_TRACE(ca);
    auto refused = Do(Background(), {.url = m.Base() + "/hello", .ca_file = ca});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("SSL certificate problem"), std::string::npos)
        << refused.error().Message();
  }

  auto missing = Do(Background(), {.url = m.Base() + "/hello", .ca_file = (dir / "none.pem").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("Get \"" + m.Base() + "/hello\": ca_file ", 0), 0u)
      << missing.error().Message();
}

}  // namespace
}  // namespace zent::http
