// Installing the miner package and Rigel from an HTTPS mirror (nginx with a
// throwaway CA), and the provider going from idle to mining with them: the
// substitute package and Rigel archives are built here, served with their
// SHA256SUMS, and pinned through the deployment record.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "mining/internal.h"
#include "support/archives.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/rawserver.h"
#include "support/standins.h"
#include "support/support.h"
#include "digest/digest.h"

namespace zent::mining {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::ArchiveFormat;
using testing::Eventually;
using testing::HttpsMirror;
using testing::LogCapture;
using testing::ReadFile;
using testing::ReadPidFile;
using testing::TempDir;
using testing::WriteArchive;

constexpr const char* kWallet = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
constexpr const char* kPackage = "zent-shard0-gpu-miner-v1.0.3-linux-amd64.tar.gz";
constexpr const char* kRigel = "rigel-1.23.2-linux.tar.gz";

// The substitute package: the start script runs the bundled Rigel and waits
// for it; the stop script ends the launcher's process group.
const std::vector<ArchiveEntry>& packageEntries() {
  static const std::vector<ArchiveEntry> entries = {
      {.name = "zent-miner/", .kind = ArchiveEntry::Dir, .mode = 0755},
      {.name = "zent-miner/start-mining.sh",
       .content = "#!/bin/sh\n"
                  "echo $$ > logs/sh.pid\n"
                  "echo \"zent miner for $WALLET pool $POOL\"\n"
                  "./miner/rigel-1.23.2-linux/rigel logs/rigel.log &\n"
                  "wait\n",
       .mode = 0644},
      {.name = "zent-miner/stop-mining.sh",
       .content = "echo stopped >> logs/stop.ran\nkill -TERM -$(cat logs/sh.pid)\n",
       .mode = 0755},
      {.name = "zent-miner/README.txt", .content = "substitute miner package for tests\n"},
  };
  return entries;
}

std::string archiveBytes(ArchiveFormat f, const std::vector<ArchiveEntry>& entries) {
  TempDir tmp;
  WriteArchive(tmp / "a", f, entries);
  return ReadFile(tmp / "a");
}

std::string rigelBytes(ArchiveFormat f, const std::string& exe) {
  return archiveBytes(f, {{.name = exe, .content = ReadFile(testing::HelperPath("minerproc_rigel")), .mode = 0755}});
}

std::string sha(const std::string& bytes) { return digest::Sha256Hex(bytes); }

std::string ToUpperHex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class MinerInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mirror.Started()) << mirror.Error();
    serve(archiveBytes(ArchiveFormat::TarGz, packageEntries()), rigelBytes(ArchiveFormat::TarGz, "rigel-1.23.2-linux/rigel"));
  }

  // Both archives on both mirrors (one nginx under two host names) with
  // their SHA256SUMS, the official addresses on the same server, and the
  // deployment's pins for them.
  void serve(const std::string& pkg, const std::string& rigel) {
    mirror.PutWithSums("downloads/shard0", {{kPackage, pkg}, {kRigel, rigel}});
    mirror.Put(std::string("official/") + kPackage, pkg);
    mirror.Put(std::string("official/") + kRigel, rigel);
    net = deploy::Builtin();
    net.Mirrors = {mirror.Base() + "/downloads", mirror.BaseFor("mirror2.localhost") + "/downloads"};
    net.CAFile = mirror.CAFile();
    net.Pins.MinerPackage.Linux = {mirror.Base() + "/official/" + kPackage, sha(pkg)};
    net.Pins.Rigel.Linux = {mirror.Base() + "/official/" + kRigel, sha(rigel)};
  }

  Options options() const {
    Options o;
    o.Enabled = true;
    o.Wallet = kWallet;
    o.DataDir = (tmp / "data").string();
    o.Pool = "pool.example.org:3333";
    o.ReadyAfter = 5s;
    o.Network = net;
    return o;
  }

  fs::path pkgDir() const { return tmp / "data" / "zent-miner"; }

  // Requests for a path, counted.
  int requests(const std::string& needle) const {
    int n = 0;
    for (const auto& r : mirror.Requests()) n += r.find(needle) != std::string::npos;
    return n;
  }

  std::string state(const Provider& p) const { return p.Health().State; }

  HttpsMirror mirror;
  TempDir tmp;
  deploy::Network net;
  LogCapture logs;
};

TEST_F(MinerInstall, FromIdleToMiningThroughTheMirrorAndAgainFromTheCache) {
  auto t0 = Clock::now();
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(Eventually([&] { return state(*p) == "running"; }, 30s)) << p->Health().Error << "\n" << logs.Text();
  auto cold = Clock::now() - t0;
  EXPECT_TRUE(Eventually([&] { return p->Report().HashrateHps == 45200000; }));
  EXPECT_TRUE(fs::exists(tmp / "data" / "cache" / kPackage));
  EXPECT_TRUE(fs::exists(pkgDir() / "miner" / kRigel));
  EXPECT_TRUE(logs.Contains("downloaded and checked against SHA256SUMS"));
  EXPECT_EQ(ReadFile(pkgDir() / "logs" / "package.log").find(std::string("zent miner for ") + kWallet +
                                                               " pool pool.example.org:3333"),
            0u);
  int rigelPid = ReadPidFile(pkgDir() / "logs" / "rigel.pid");

  // Paid work: the package's stop script ends it; then mining again.
  ASSERT_FALSE(p->Pause(Background()));
  EXPECT_EQ(ReadFile(pkgDir() / "logs" / "stop.ran"), "stopped\n");
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessAlive(rigelPid); }));
  EXPECT_EQ(state(*p), "paused");
  EXPECT_TRUE(Eventually([&] { return !p->Resume(Background()); }, 20s));
  // The Rigel of the resumed run: seen running before it writes its pid.
  int first = rigelPid;
  EXPECT_TRUE(Eventually([&] {
    rigelPid = ReadPidFile(pkgDir() / "logs" / "rigel.pid");
    return rigelPid != 0 && rigelPid != first;
  }));
  int sh = ReadPidFile(pkgDir() / "logs" / "sh.pid");
  p->Shutdown(Background());
  EXPECT_TRUE(Eventually([&] { return !testing::ProcessAlive(sh) && !testing::ProcessAlive(rigelPid); }));
  p.reset();

  // A second start finds the archive cached and Rigel in place: the
  // checksum lists are read, nothing else is fetched.
  int pkgGets = requests(kPackage), rigelGets = requests(kRigel);
  t0 = Clock::now();
  p = Open(Background(), options(), true);
  ASSERT_TRUE(Eventually([&] { return state(*p) == "running"; }, 30s)) << p->Health().Error;
  auto cached = Clock::now() - t0;
  EXPECT_EQ(requests(kPackage), pkgGets);
  EXPECT_EQ(requests(kRigel), rigelGets);
  std::cout << "Open to running: " << std::chrono::duration_cast<std::chrono::milliseconds>(cold).count()
            << " ms downloading, " << std::chrono::duration_cast<std::chrono::milliseconds>(cached).count()
            << " ms with the package cached\n";
  p->Shutdown(Background());
}

TEST_F(MinerInstall, ArtifactValidation) {
  auto art = ForGOOS(net, "linux");
  ASSERT_TRUE(art);
  EXPECT_EQ(art->CacheName(), kPackage);
  EXPECT_EQ(art->StartScript(), "start-mining.sh");
  EXPECT_FALSE(art->Validate(net));
  auto win = ForGOOS(net, "");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->CacheName(), "zent-shard0-gpu-miner-v1.0.3-windows-amd64.zip");
  EXPECT_EQ(win->StartScript(), "start-mining.bat");
  EXPECT_EQ(ForGOOS(net, "darwin").error().Message(), "zent miner: unsupported GOOS darwin");
  EXPECT_EQ(rigelPin(net, "plan9").error().Message(), "rigel: unsupported GOOS plan9");

  struct Case {
    const char* name;
    std::string url, sha;
    std::string want;
  } cases[] = {
      {"unknown pin", win->URL, win->SHA256, "zent miner checksum must be 64 hex characters"},
      {"upper case", art->URL, ToUpperHex(art->SHA256), "zent miner checksum must be lowercase hex"},
      {"no url", "", art->SHA256, "zent miner url is empty"},
      {"another url", art->URL + "x", art->SHA256, "refusing unofficial zent-gpu-miner package"},
      {"another digest", art->URL, std::string(64, 'a'), "refusing unofficial zent-gpu-miner package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Artifact a = *art;
    a.URL = c.url;
    a.SHA256 = c.sha;
    EXPECT_EQ(a.Validate(net).Message(), c.want);
  }
}

TEST_F(MinerInstall, AHostilePackageFailsTheStartAndWritesNothingOutside) {
  serve(archiveBytes(ArchiveFormat::TarGz, {{.name = "zent-miner/start-mining.sh", .content = "x"},
                                            {.name = "../../escaped", .content = "x"}}),
        rigelBytes(ArchiveFormat::TarGz, "rigel-1.23.2-linux/rigel"));
  auto p = Open(Background(), options(), true);
  ASSERT_TRUE(Eventually([&] { return p->Failed(); }, 30s));
  EXPECT_EQ(p->Health().Error, "zent miner archive path is not safe");
  EXPECT_FALSE(fs::exists(tmp / "escaped"));
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escaped"));
}

TEST_F(MinerInstall, RigelOutsideItsPinnedPlace) {
  std::string zip = rigelBytes(ArchiveFormat::Zip, "rigel.exe");
  mirror.PutWithSums("downloads/shard0", {{"rigel-1.23.2-win.zip", zip}});
  net.Pins.Rigel.Windows = {mirror.Base() + "/official/rigel-1.23.2-win.zip", sha(zip)};
  Error err = installRigel(Background(), mirror::NewClient(net), net, tmp / "pkg", "windows", std::nullopt);
  EXPECT_EQ(err.Message(), "Rigel was downloaded but the miner binary is missing / Rigel 已下載，但找不到礦工程式");
}

TEST_F(MinerInstall, RigelInPlaceNeedsNoNetwork) {
  fs::create_directories(tmp / "pkg" / "miner" / "rigel-1.23.2-linux");
  fs::copy_file(testing::HelperPath("minerproc_rigel"), tmp / "pkg" / "miner" / "rigel-1.23.2-linux" / "rigel");
  size_t before = mirror.Requests().size();
  EXPECT_FALSE(InstallRigel(Background(), mirror::NewClient(net), net, tmp / "pkg"));
  EXPECT_EQ(mirror.Requests().size(), before);
  // Without its execute bits it is not in place.
  EXPECT_FALSE(rigelReady(tmp / "pkg" / "miner" / "rigel-1.23.2-linux" / "README", "linux"));
  EXPECT_TRUE(rigelReady(tmp / "pkg" / "miner" / "rigel-1.23.2-linux" / "rigel", "linux"));
}

TEST_F(MinerInstall, TheCachedPackageServesWhenTheMirrorsAreDown) {
  auto art = ForGOOS(net, "linux");
  ASSERT_TRUE(art);
  fs::path cache = tmp / "data" / "cache" / kPackage;
  ASSERT_TRUE(Install(Background(), mirror::NewClient(net), net, *art, cache, tmp / "data"));
  fs::remove_all(tmp / "data" / "zent-miner");

  // Both mirrors refuse connections now.
  int closed = testing::FreeLoopbackPort();
  net.Mirrors = {"https://127.0.0.1:" + std::to_string(closed) + "/downloads",
                 "https://localhost:" + std::to_string(closed) + "/downloads"};
  auto script = Install(Background(), mirror::NewClient(net), net, *art, cache, tmp / "data");
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_TRUE(fs::exists(*script));
  EXPECT_TRUE(logs.Contains("SHA256SUMS is unreachable; using the copy already checked"));

  // Without a cached copy the user is told what was tried.
  fs::remove(cache);
  auto failed = Install(Background(), mirror::NewClient(net), net, *art, cache, tmp / "data");
  ASSERT_FALSE(failed);
  std::string host1 = "127.0.0.1:" + std::to_string(closed), host2 = "localhost:" + std::to_string(closed);
  EXPECT_TRUE(failed.error().Message().starts_with("zent miner download failed from mirror " + host1 + ", mirror " +
                                                   host2 + " and the official URL; check the network, then choose Retry / "))
      << failed.error().Message();
  EXPECT_NE(failed.error().Message().find("『重試』"), std::string::npos);
}

// The cache lies inside the folder the package is unpacked into: a package
// entry under cache/ is skipped, so the verified download stays as it came
// and the next start has nothing to fetch.
TEST_F(MinerInstall, PackageEntriesUnderTheCacheAreSkipped) {
  std::vector<ArchiveEntry> entries = packageEntries();
  entries.push_back({.name = "cache/", .kind = ArchiveEntry::Dir, .mode = 0755});
  entries.push_back({.name = std::string("cache/") + kPackage, .content = "not the package"});
  entries.push_back({.name = "cache/extra.txt", .content = "x"});
  std::string pkg = archiveBytes(ArchiveFormat::TarGz, entries);
  serve(pkg, rigelBytes(ArchiveFormat::TarGz, "rigel-1.23.2-linux/rigel"));
  auto art = ForGOOS(net, "linux");
  ASSERT_TRUE(art);
  fs::path cache = tmp / "data" / "cache" / kPackage;
  int fetched = 0;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto script = Install(Background(), mirror::NewClient(net), net, *art, cache, tmp / "data");
    ASSERT_TRUE(script) << script.error().Message();
    EXPECT_EQ(ReadFile(cache), pkg);
    EXPECT_FALSE(fs::exists(tmp / "data" / "cache" / "extra.txt"));
    if (start == 1) fetched = requests(kPackage);
  }
  EXPECT_GE(fetched, 1);
  EXPECT_EQ(requests(kPackage), fetched);
  EXPECT_TRUE(logs.Contains("zent miner: skipped 3 package entries under cache/, where the verified download is kept"))
      << logs.Text();
}

TEST_F(MinerInstall, APauseDuringInstallationKeepsTheLauncherFromStarting) {
  // Mirror 1 holds the checksum list request until the test lets it go,
  // then answers 404, and the download goes on from mirror 2.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  testing::RawServer held([&](testing::RawConn& c) {
    c.ReadRequest();
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  // Whatever happens below, the held request is let go before the server
  // joins its handlers.
  struct releaser {
    std::function<void()> fn;
    ~releaser() { fn(); }
  } letGo{[&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }};
  net.Mirrors[0] = held.url() + "/downloads";
  auto p = Open(Background(), options(), true);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  EXPECT_EQ(state(*p), "starting");
  EXPECT_TRUE(Is(p->Pause(Background()), errNotReady));
  letGo.fn();
  // The installation completes; the launcher is never started (a negative
  // answer needs a bounded look).
  ASSERT_TRUE(Eventually([&] { return fs::exists(pkgDir() / "miner" / "rigel-1.23.2-linux" / "rigel"); }, 30s));
  EXPECT_FALSE(Eventually([&] { return fs::exists(pkgDir() / "logs" / "sh.pid"); }, 1500ms));
  EXPECT_EQ(state(*p), "paused");
  EXPECT_FALSE(logs.Contains("miner started wallet"));
}

}  // namespace
}  // namespace zent::mining
