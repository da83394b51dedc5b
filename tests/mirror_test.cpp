// The download module's text pieces: checksum lists and mirror addresses.
#include "mirror/mirror.h"

#include <gtest/gtest.h>

namespace zent::mirror {
namespace {

const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseSums, AcceptsWhatChecksumToolsWrite) {
  std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  auto sums = ParseSums("# release 1.0.3\r\n\r\n" + kA + "  zent.zip\r\n  " + upper + " *rigel.tar.gz  \n\n" + kB +
                        "  zent.zip\n");
  ASSERT_TRUE(sums) << sums.error().Message();
  EXPECT_EQ(*sums, (std::map<std::string, std::string>{{"zent.zip", kA}, {"rigel.tar.gz", kB}}));
}

TEST(ParseSums, OneBadLineRejectsTheList) {
  struct Case {
    std::string line;
    std::string err;
  } cases[] = {
      {kA + "  a.zip extra", "SHA256SUMS line \"" + kA + "  a.zip extra\""},
      {kA.substr(1) + "  a.zip", "SHA256SUMS line \"" + kA.substr(1) + "  a.zip\""},
      {"g" + kA.substr(1) + "  a.zip", "SHA256SUMS line \"g" + kA.substr(1) + "  a.zip\""},
      {kA + "  dir/a.zip", "SHA256SUMS line \"" + kA + "  dir/a.zip\""},
      {kA + "  dir\\a.zip", "SHA256SUMS line \"" + kA + "  dir\\\\a.zip\""},
      {kA + "  *", "SHA256SUMS line \"" + kA + "  *\""},
      {kA, "SHA256SUMS line \"" + kA + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto sums = ParseSums(kB + "  good.zip\n" + c.line + "\n");
    ASSERT_FALSE(sums);
    EXPECT_EQ(sums.error().Message(), c.err);
  }
  for (const char* empty : {"", "\n\n", "# nothing yet\r\n"}) {
    auto sums = ParseSums(empty);
    ASSERT_FALSE(sums);
    EXPECT_EQ(sums.error().Message(), "SHA256SUMS is empty");
  }
}

TEST(MirrorURLs, JoinedAsCleanPathSegments) {
  struct Case {
    std::string base;
    std::vector<std::string_view> elems;
    std::string want;
  } cases[] = {
      {"https://dl.example.org/downloads", {"shard0", "SHA256SUMS"}, "https://dl.example.org/downloads/shard0/SHA256SUMS"},
      {"https://dl.example.org/downloads/", {"fah", "x.tar.bz2"}, "https://dl.example.org/downloads/fah/x.tar.bz2"},
      {"https://dl.example.org:8443//a/./b/../downloads", {"shard0//", "f"}, "https://dl.example.org:8443/a/downloads/shard0/f"},
      {"https://dl.example.org", {"shard0", "f"}, "https://dl.example.org/shard0/f"},
      {"https://dl.example.org/downloads", {"..", "..", "f"}, "https://dl.example.org/f"},
      {"not a url", {"shard0", "f"}, "not a url/shard0/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(join(c.base, c.elems), c.want);
  }

  deploy::Network net = deploy::Builtin();
  net.Mirrors = {"https://one.example/downloads", "https://two.example:444/downloads"};
  EXPECT_EQ(SumsURLs(net, "shard0"), (std::vector<std::string>{"https://one.example/downloads/shard0/SHA256SUMS",
                                                                "https://two.example:444/downloads/shard0/SHA256SUMS"}));
  EXPECT_EQ(FileURLs(net, "fah", "c.tar.bz2"), (std::vector<std::string>{"https://one.example/downloads/fah/c.tar.bz2",
                                                                         "https://two.example:444/downloads/fah/c.tar.bz2"}));
}

TEST(MirrorURLs, HostsAndTheAllowedList) {
  EXPECT_EQ(hostOf("https://dl.example.org:8443/a"), "dl.example.org:8443");
  EXPECT_EQ(hostOf("https://DL.example.org/a"), "DL.example.org");
  EXPECT_EQ(hostOf("no url at all"), "no url at all");
  std::vector<std::string> hosts = {"github.com", "dl.example.org"};
  EXPECT_TRUE(AllowedHost(hosts, "GitHub.com"));
  EXPECT_FALSE(AllowedHost(hosts, "api.github.com"));
  EXPECT_FALSE(AllowedHost(hosts, "github.com.evil.example"));
  Client c = NewClient(deploy::Builtin());
  EXPECT_EQ(c.DownloadHosts, deploy::Builtin().DownloadHosts);
}

}  // namespace
}  // namespace zent::mirror
