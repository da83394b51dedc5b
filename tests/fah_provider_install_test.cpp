// The Folding@home provider installing the pinned client from the tests'
// HTTPS mirror: the substitute client packed as the release archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "digest/digest.h"
#include "fah/provider.h"
#include "mirror/mirror.h"
#include "support/archives.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/support.h"
#include "support/tlsserver.h"

namespace zent::fah {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::ReadFile;

// The substitute client as a release: a bzip2 tar with the program under the
// release's directory.
std::string ReleaseArchive(const fs::path& dir) {
  testing::WriteArchive(dir / "release.tar.bz2", testing::ArchiveFormat::TarBz2,
                        {{.name = "fah-client_8.5.6-64bit-release/fah-client",
                          .content = ReadFile(testing::HelperPath("fah_substitute")),
                          .mode = 0755}});
  return ReadFile(dir / "release.tar.bz2");
}

class ProviderInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mirror.Started()) << mirror.Error();
    // Packed once: bzip2 over the whole program is the slow part.
    static const std::string packed = ReleaseArchive(dir.path());
    archive = packed;
    art.GOOS = std::string(deploy::HostOS());
    net = deploy::Builtin();
    net.Mirrors = {mirror.Base() + "/downloads", mirror.BaseFor("mirror2.localhost") + "/downloads"};
    net.DownloadHosts = {"localhost", "mirror2.localhost"};
    net.CAFile = mirror.CAFile();
    net.Pins.FAHClient.Linux.SHA256 = digest::Sha256Hex(archive);
    net.Pins.FAHClient.Windows.SHA256 = digest::Sha256Hex(archive);
    Artifact release = *ForGOOS(deploy::HostOS(), net.Pins.FAHClient);
    mirror.PutWithSums("downloads/fah", {{release.MirrorName(), archive}});
    cacheName = release.CacheName();
    mirrorName = release.MirrorName();
    binName = release.BinaryName();
  }
  std::shared_ptr<Provider> Start() {
    Options opt;
    opt.Enabled = true;
    opt.TeamID = 7;
    opt.User = "0xAbC";
    opt.DataDir = (dir.path() / "fah").string();
    opt.HTTPPort = 23500 + (getpid() % 300) * 8;
    opt.Network = net;
    return Open(Background(), opt, true);
  }
  std::string Recorded() { return ReadFile(dir.path() / "fah" / "commands.log"); }
  bool HealthIs(Provider& p, const std::string& state) {
    return Eventually([&] { return p.Health().first == state; });
  }

  testing::HttpsMirror mirror;
  testing::TempDir dir;
  testing::LogCapture logs;
  std::string archive, cacheName, mirrorName, binName;
  Artifact art;
  deploy::Network net;
};

TEST_F(ProviderInstall, InstallsThePinnedReleaseAndRunsIt) {
  auto p = Start();
  ASSERT_TRUE(HealthIs(*p, "running")) << p->Health().second;
  auto bin = dir.path() / "fah" / "bin" / binName;
  EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadFile(dir.path() / "fah" / "cache" / cacheName), archive);
  EXPECT_NE(ReadFile(dir.path() / "fah" / "commands.log").find("start paused=false"), std::string::npos);
  p.reset();

  // A later start finds the archive cached: nothing is downloaded, but the
  // program is extracted again.
  fs::remove(bin);
  auto before = mirror.Requests().size();
  p = Start();
  ASSERT_TRUE(HealthIs(*p, "running")) << p->Health().second;
  EXPECT_TRUE(fs::exists(bin));
  for (size_t i = before; i < mirror.Requests().size(); ++i) {
    EXPECT_EQ(mirror.Requests()[i].find(mirrorName), std::string::npos) << mirror.Requests()[i];
  }
}

// A digest that matches nothing: the provider reports the installation's
// error and starts nothing until Retry.
TEST_F(ProviderInstall, DigestMismatchIsAnErrorUntilRetry) {
  net.Pins.FAHClient.Linux.SHA256 = std::string(64, 'c');
  net.Pins.FAHClient.Windows.SHA256 = std::string(64, 'c');
  auto p = Start();
  ASSERT_TRUE(HealthIs(*p, "error"));
  std::string text = p->Health().second;
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(logs.Contains("fah: " + text));
  EXPECT_FALSE(fs::exists(dir.path() / "fah" / "bin" / binName));
  p->Retry();
  EXPECT_TRUE(logs.Contains("fah retry / 重新嘗試 Folding@home"));
  EXPECT_TRUE(Is(p->Resume(Background()), errNotReady));
  ASSERT_TRUE(HealthIs(*p, "error"));
}

// A release that is not official comes straight from its URL, verified
// against its own digest; a cached copy that matches is not fetched again.
TEST_F(ProviderInstall, ReleaseThatIsNotOfficial) {
  mirror.Put("direct/fah.tar.bz2", archive);
  mirror::Client client = mirror::NewClient(net);
  struct Case {
    std::string name, path, digest, err;
  };
  for (const Case& c : std::vector<Case>{
           {"verified", "direct/fah.tar.bz2", digest::Sha256Hex(archive), ""},
           {"wrong digest", "direct/fah.tar.bz2", std::string(64, 'a'), "fah-client checksum mismatch"},
           {"missing", "direct/none.tar.bz2", digest::Sha256Hex(archive), "download fah-client: status 404"},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    Artifact release{.Version = "8.5.6", .URL = mirror.Base() + "/" + c.path, .SHA256 = c.digest, .Official = false,
                     .GOOS = std::string(deploy::HostOS())};
    auto cache = d.path() / "cache" / "fah.tar.bz2", bin = d.path() / "bin" / "fah-client";
    Error err = Install(Background(), client, net, cache.string(), bin.string(), release);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(ReadFile(cache), archive);
      EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all, fs::perms(0755));
      auto before = mirror.Requests().size();
      ASSERT_FALSE(Install(Background(), client, net, cache.string(), bin.string(), release));
      EXPECT_EQ(mirror.Requests().size(), before);
    } else {
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_FALSE(fs::exists(bin));
      // Nothing is left of the failed download.
      EXPECT_TRUE(fs::is_empty(d.path() / "cache"));
    }
  }
}

// A pause wished for while the release is still downloading: the client
// starts paused and the health says "paused" from the wish on.
TEST_F(ProviderInstall, PauseDuringTheInstallation) {
  // The first mirror holds every request until the test has paused.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  testing::TlsServer held(mirror.CA(), [opened](testing::TlsConn& c) {
    if (c.ReadRequest().empty()) return;
    opened.wait();
    c.Write(testing::HttpResponse(404, "held", "text/plain"));
    c.End();
  });
  ASSERT_TRUE(held.Ok());
  net.Mirrors = {held.url("mirror1.localhost") + "/downloads", mirror.BaseFor("mirror2.localhost") + "/downloads"};
  net.DownloadHosts = {"localhost", "mirror1.localhost", "mirror2.localhost"};
  auto p = Start();
  ASSERT_TRUE(Eventually([&] { return held.connections() > 0; }));
  EXPECT_TRUE(Is(p->Pause(Background()), errNotReady));
  gate.set_value();
  ASSERT_TRUE(Eventually([&] {
    EXPECT_EQ(p->Health().first, "paused");
    return Recorded().find("start paused=true") == 0;
  })) << p->Health().second;
  EXPECT_NE(ReadFile(dir.path() / "fah" / "config.xml").find("<paused v=\"true\"/>"), std::string::npos);
}

}  // namespace
}  // namespace zent::fah
