// The HTTPS mirror fixture itself: the download tests rely on nginx really
// serving ranges and HTTP/2 under the throwaway CA, and on nothing of it
// staying behind.
#include "support/httpsmirror.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "support/child.h"

namespace zent::testing {
namespace {

// curl's output for one request: `-w` fields after the body.
std::string curl(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-S"};
  args.insert(args.end(), extra.begin(), extra.end());
  TestProgram p(args, ErrorTo{ErrorTo::File, "/dev/null"});
  p.CloseInput();
  std::string out;
  while (auto line = p.ReadLine()) out += *line + "\n";
  p.Wait();
  return out;
}

TEST(HttpsMirror, ServesRangesOverHTTP2UnderItsOwnCA) {
  HttpsMirror m;
  ASSERT_TRUE(m.Started()) << m.Error();
  m.PutWithSums("shard0", {{"a.bin", "0123456789"}});
  std::string url = m.Base() + "/shard0/a.bin";

  EXPECT_EQ(curl({"--cacert", m.CAFile(), "-w", "|%{http_version}", url}), "0123456789|2\n");
  EXPECT_EQ(curl({"--cacert", m.CAFile(), "--http1.1", "-r", "4-", "-w", "|%{http_code}", url}), "456789|206\n");
  EXPECT_EQ(curl({"--cacert", m.CAFile(), "-r", "10-", "-o", "/dev/null", "-w", "%{http_code}", url}), "416\n");
  EXPECT_EQ(curl({"--cacert", m.CAFile(), m.BaseFor("mirror2.localhost") + "/shard0/SHA256SUMS"}),
            "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882  a.bin\n");

  auto requests = m.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], "GET /shard0/a.bin HTTP/2.0 200 range=-");
  EXPECT_EQ(requests[1], "GET /shard0/a.bin HTTP/1.1 206 range=bytes=4-");
}

TEST(HttpsMirror, AnotherCAIsRefused) {
  HttpsMirror m;
  ASSERT_TRUE(m.Started()) << m.Error();
  TempDir dir;
  TestCA other(dir / "other");
  ASSERT_TRUE(other.Ok());
  m.Put("x", "x");
  std::string out = curl({"--cacert", other.CertFile().string(), "-o", "/dev/null", "-w", "%{http_code}",
                          m.Base() + "/x"});
  EXPECT_EQ(out.substr(0, 3), "000") << out;
}

TEST(HttpsMirror, LeavesNoServerBehind) {
  int port = 0;
  {
    HttpsMirror m;
    ASSERT_TRUE(m.Started()) << m.Error();
    port = m.Port();
  }
  std::string out = curl({"-k", "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(out.substr(0, 3), "000");
}

}  // namespace
}  // namespace zent::testing
