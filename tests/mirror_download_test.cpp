// Downloads against real HTTPS peers: nginx for the mirrors (ranges, 416,
// HTTP/2, certificates) and a TLS server of the tests' own for the faults
// nginx cannot make.
#include "mirror/mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/support.h"
#include "support/tlsserver.h"

namespace zent::mirror {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsMirror;
using testing::LogCapture;
using testing::RequestHeader;
using testing::RequestPath;
using testing::TempDir;
using testing::TlsConn;
using testing::TlsServer;

std::string payload(size_t n, uint32_t seed = 1) { return testing::Payload(n, seed); }

std::string sha(const std::string& bytes) {
  std::string sums = testing::SumsText({{"x", bytes}});
  return sums.substr(0, 64);
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kFile = payload(200 * 1024);
const std::string kName = "zent-shard0-gpu-miner-v1.0.3-linux-amd64.tar.gz";

class Mirrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new HttpsMirror();
    ASSERT_TRUE(nginx_->Started()) << nginx_->Error();
    nginx_->PutWithSums("shard0", {{kName, kFile}, {"other.bin", "other"}});
    nginx_->Put("wrong/SHA256SUMS", std::string(64, 'f') + "  " + kName + "\n");
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(nginx_ && nginx_->Started()); }

  HttpsMirror& nginx() { return *nginx_; }
  std::string at(std::string_view path, std::string_view host = "localhost") {
    return nginx_->BaseFor(host) + std::string(path);
  }
  // A port nothing listens on.
  std::string unreachable(std::string_view path) {
    return fmt::format("https://127.0.0.1:{}{}", testing::FreeLoopbackPort(), path);
  }

  Client client() {
    Client c;
    c.CAFile = nginx_->CAFile();
    c.DownloadHosts = {"mirror2.localhost"};
    c.timing.RetryWaits = {1ms, 1ms, 1ms};
    c.timing.ReadIdle = 2s;
    c.timing.ResponseHeaders = 2s;
    return c;
  }
  Spec spec(std::vector<std::string> sums, std::vector<std::string> files) {
    return Spec{.Name = kName,
                .SHA256 = sha(kFile),
                .SumsURLs = std::move(sums),
                .FileURLs = std::move(files),
                .Dest = (dir_ / "cache" / kName).string(),
                .MaxBytes = 0};
  }
  // Requests nginx saw since the last call.
  std::vector<std::string> newRequests() {
    auto all = nginx_->Requests();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::vector<std::string> cacheDir() { return listDir(dir_ / "cache"); }

  TempDir dir_;
  LogCapture log_;
  size_t seen_ = nginx_ ? nginx_->Requests().size() : 0;

 private:
  static HttpsMirror* nginx_;
};

HttpsMirror* Mirrors::nginx_ = nullptr;

TEST_F(Mirrors, FromTheFirstMirrorOverHTTP2WithProgress) {
  Spec s = spec({at("/shard0/SHA256SUMS")}, {at("/shard0/" + kName), unreachable("/official")});
  s.SHA256 = "  " + ToLowerASCII(s.SHA256) + "\n";
  for (auto& c : s.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(Download(Background(), client(), s)) << Download(Background(), client(), s).Message();
  EXPECT_EQ(testing::ReadFile(s.Dest), kFile);
  EXPECT_EQ(cacheDir(), std::vector<std::string>{kName});
  EXPECT_EQ(fs::status(s.Dest).permissions() & fs::perms::all, fs::perms(0644));

  auto reqs = newRequests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "GET /shard0/SHA256SUMS HTTP/2.0 200 range=-");
  EXPECT_EQ(reqs[1], "GET /shard0/" + kName + " HTTP/2.0 200 range=-");

  std::vector<std::string> progress;
  for (const auto& l : log_.Lines()) {
    if (l.starts_with("download ")) progress.push_back(l);
  }
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress[0], fmt::format("download 10% (localhost:{0}) / 下載 10%（localhost:{0}）", nginx().Port()));
  EXPECT_EQ(progress[9], fmt::format("download 100% (localhost:{0}) / 下載 100%（localhost:{0}）", nginx().Port()));
  EXPECT_TRUE(log_.Contains(fmt::format("downloaded and checked against SHA256SUMS localhost:{0} ({1}) / "
                                        "已下載並核對 SHA256SUMS localhost:{0}（{1}）",
                                        nginx().Port(), kName)));
}

TEST_F(Mirrors, ChecksumListsDecideBeforeAnyFileIsFetched) {
  const std::string good = at("/shard0/SHA256SUMS"), wrong = at("/wrong/SHA256SUMS");
  const std::string file = at("/shard0/" + kName);
  const std::string mismatch = "SHA256SUMS does not match the pinned checksum / SHA256SUMS 和內建校驗碼不一致: " +
                               kName + ": sha256sums pin mismatch";

  // A mismatch on mirror 1 is only logged when mirror 2 agrees.
  Spec s = spec({wrong, good}, {file});
  EXPECT_FALSE(Download(Background(), client(), s));
  EXPECT_TRUE(log_.Contains(fmt::format("this download failed, trying the next localhost:{}: {}", nginx().Port(),
                                        mismatch)));
  EXPECT_EQ(testing::ReadFile(s.Dest), kFile);

  // Verified copy in place and the list readable: nothing fetched, nothing said.
  newRequests();
  LogCapture quiet;
  EXPECT_FALSE(Download(Background(), client(), spec({good}, {file})));
  EXPECT_EQ(newRequests(), std::vector<std::string>{"GET /shard0/SHA256SUMS HTTP/2.0 200 range=-"});
  EXPECT_EQ(quiet.Lines(), std::vector<std::string>{});

  // Mirror 1 disagrees and mirror 2 is down: refused, even with a verified copy.
  Error err = Download(Background(), client(), spec({wrong, unreachable("/s")}, {file}));
  EXPECT_TRUE(Is(err, errPinMismatch));
  EXPECT_EQ(err.Message(), mismatch);
  EXPECT_EQ(testing::ReadFile(s.Dest), kFile);

  // Both lists unreachable, copy verified: used without a file request.
  newRequests();
  LogCapture said;
  EXPECT_FALSE(Download(Background(), client(), spec({unreachable("/a"), at("/missing/SHA256SUMS")}, {file})));
  EXPECT_EQ(newRequests(), std::vector<std::string>{"GET /missing/SHA256SUMS HTTP/2.0 404 range=-"});
  EXPECT_TRUE(said.Contains("SHA256SUMS is unreachable; using the copy already checked / "
                            "讀不到 SHA256SUMS，沿用已核對過的檔案 (" + kName + ")"));
}

TEST_F(Mirrors, UnusableChecksumListsAreNamed) {
  const std::string over = std::string(1048577, '#');
  nginx().Put("lists/big/SHA256SUMS", over);
  nginx().Put("lists/bad/SHA256SUMS", std::string(64, 'a') + "  a b\n");
  nginx().Put("lists/empty/SHA256SUMS", "# none\n");
  nginx().Put("lists/other/SHA256SUMS", std::string(64, 'a') + "  other.zip\n");
  struct Case {
    std::string dir;
    std::string err;
  } cases[] = {
      {"big", "SHA256SUMS exceeds 1048576 bytes"},
      {"bad", "SHA256SUMS line \"" + std::string(64, 'a') + "  a b\""},
      {"empty", "SHA256SUMS is empty"},
      {"other", "SHA256SUMS has no " + kName},
      {"none", "status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Error err = Download(Background(), client(), spec({at("/lists/" + c.dir + "/SHA256SUMS")}, {at("/x")}));
    EXPECT_EQ(err.Message(), "could not read SHA256SUMS; not downloading / 讀不到 SHA256SUMS，先不下載: " + c.err);
    EXPECT_FALSE(fs::exists(dir_ / "cache" / kName));
  }
  Error none = Download(Background(), client(), spec({}, {at("/x")}));
  EXPECT_EQ(none.Message(), "could not read SHA256SUMS; not downloading / 讀不到 SHA256SUMS，先不下載: no SHA256SUMS url");
}

TEST_F(Mirrors, BadFilesAreSkippedAndNeverReplaceTheDestination) {
  nginx().PutWithSums("caps", {{"exact.bin", payload(1000)}, {"over.bin", payload(1001)}});
  fs::create_directories(dir_ / "cache");
  testing::WriteFile(dir_ / "cache" / kName, "an older copy");

  // A file with other bytes on every URL: the old copy stays, no temporary file is left.
  nginx().Put("bad/" + kName, payload(kFile.size(), 7));
  Error err = Download(Background(), client(),
                       spec({at("/shard0/SHA256SUMS")}, {at("/bad/" + kName), at("/gone/" + kName)}));
  EXPECT_EQ(err.Message(),
            "every download failed the SHA256SUMS check / 所有下載都未通過 SHA256SUMS 核對: status 404");
  EXPECT_TRUE(log_.Contains(fmt::format("this download failed, trying the next localhost:{0}: checksum mismatch / "
                                        "這個位址下載失敗，改試下一個 localhost:{0}：checksum mismatch",
                                        nginx().Port())));
  EXPECT_EQ(testing::ReadFile(dir_ / "cache" / kName), "an older copy");
  EXPECT_EQ(cacheDir(), std::vector<std::string>{kName});

  // The size cap: exactly MaxBytes passes, one byte more does not.
  for (auto [name, ok] : {std::pair{"exact.bin", true}, std::pair{"over.bin", false}}) {
    SCOPED_TRACE(name);
    std::string bytes = payload(std::string(name) == "exact.bin" ? 1000 : 1001);
    Spec s{.Name = name,
           .SHA256 = sha(bytes),
           .SumsURLs = {at("/caps/SHA256SUMS")},
           .FileURLs = {at(std::string("/caps/") + name)},
           .Dest = (dir_ / "caps" / name).string(),
           .MaxBytes = 1000};
    Error e = Download(Background(), client(), s);
    if (ok) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      EXPECT_TRUE(Is(e, errTooBig));
      EXPECT_EQ(e.Message(), "every download failed the SHA256SUMS check / 所有下載都未通過 SHA256SUMS 核對: "
                             "archive exceeds the size cap: 1000");
      EXPECT_EQ(listDir(dir_ / "caps"), std::vector<std::string>{"exact.bin"});
    }
  }
}

TEST_F(Mirrors, IncompleteSpecsAreRefused) {
  Spec good = spec({at("/shard0/SHA256SUMS")}, {at("/shard0/" + kName)});
  std::vector<std::function<void(Spec&)>> breaks = {
      [](Spec& s) { s.Name.clear(); },
      [](Spec& s) { s.SHA256.pop_back(); },
      [](Spec& s) { s.SHA256.clear(); },
      [](Spec& s) { s.Dest.clear(); },
      [](Spec& s) { s.FileURLs.clear(); },
  };
  for (size_t i = 0; i < breaks.size(); ++i) {
    SCOPED_TRACE(i);
    Spec s = good;
    breaks[i](s);
    EXPECT_EQ(Download(Background(), client(), s).Message(), "incomplete download spec");
  }
  EXPECT_EQ(newRequests(), std::vector<std::string>{});
}

TEST_F(Mirrors, OnlyTrustedCertificatesAreAccepted) {
  TempDir other;
  testing::TestCA wrongCA(other / "ca");
  ASSERT_TRUE(wrongCA.Ok());
  Client c = client();
  c.CAFile = wrongCA.CertFile().string();
  Error err = Download(Background(), c, spec({at("/shard0/SHA256SUMS")}, {at("/shard0/" + kName)}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      fmt::format("could not read SHA256SUMS; not downloading / 讀不到 SHA256SUMS，先不下載: Get \"{}\": SSL certificate",
                  at("/shard0/SHA256SUMS"))))
      << err.Message();

  c.CAFile = (other / "missing.pem").string();
  err = Download(Background(), c, spec({at("/shard0/SHA256SUMS")}, {at("/shard0/" + kName)}));
  EXPECT_TRUE(err.Message().starts_with("ca_file " + c.CAFile + ": cannot open")) << err.Message();
}

}  // namespace
}  // namespace zent::mirror
