// Downloads from a server that misbehaves on purpose: resets, stalls,
// ranges answered wrongly, missing lengths, redirect chains. The checksum
// lists come from nginx; the files from the TLS server of the tests.
#include "mirror/mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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

std::string payload(size_t n) { return testing::Payload(n, 3); }

const std::string kFile = payload(100'000);
const std::string kName = "rigel-1.23.2-linux.tar.gz";

std::string ok200(size_t length) { return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", length); }
std::string partial(size_t from, size_t length, std::string_view total) {
  return fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n\r\n", from,
                     from + length - 1, total, length);
}
std::string redirect(std::string_view to) {
  return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", to);
}

// The offset of a "bytes=N-" range; 0 without one.
size_t rangeFrom(const std::string& head) {
  auto r = RequestHeader(head, "Range");
  return r ? std::stoul(r->substr(6)) : 0;
}

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new HttpsMirror();
    ASSERT_TRUE(nginx_->Started()) << nginx_->Error();
    nginx_->PutWithSums("shard0", {{kName, kFile}});
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(nginx_ && nginx_->Started()); }

  // Starts the fault server; every request head it reads is recorded.
  void serve(std::function<void(TlsConn&, const std::string& head, int n)> respond) {
    server_ = std::make_unique<TlsServer>(nginx_->CA(), [this, respond](TlsConn& c) {
      for (std::string head; !(head = c.ReadRequest()).empty();) {
        int n;
        {
          std::lock_guard lock(mu_);
          heads_.push_back(head);
          n = static_cast<int>(heads_.size());
        }
        respond(c, head, n);
        if (c.Ended()) return;
      }
    });
    ASSERT_TRUE(server_->Ok());
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return heads_.size();
  }
  void forget() {
    std::lock_guard lock(mu_);
    heads_.clear();
  }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& h : heads_) out.push_back(RequestHeader(h, "Range").value_or("-"));
    return out;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& h : heads_) out.push_back(RequestPath(h));
    return out;
  }

  Client client() {
    Client c;
    c.CAFile = nginx_->CAFile();
    c.DownloadHosts = {"mirror2.localhost"};
    c.timing.RetryWaits = {1ms, 2ms, 3ms};
    c.timing.ReadIdle = 5s;
    c.timing.ResponseHeaders = 5s;
    return c;
  }
  Spec spec(const std::string& path = "/file") {
    return Spec{.Name = kName,
                .SHA256 = testing::SumsText({{"x", kFile}}).substr(0, 64),
                .SumsURLs = {nginx_->Base() + "/shard0/SHA256SUMS"},
                .FileURLs = {server_->url() + path},
                .Dest = (dir_ / "cache" / kName).string(),
                .MaxBytes = 0};
  }
  std::string host() { return fmt::format("localhost:{}", server_->port()); }
  std::vector<std::string> cacheDir() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "cache")) names.push_back(e.path().filename().string());
    return names;
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines()) {
      if (l.starts_with("download ") || l.starts_with("download interrupted")) out.push_back(l.substr(0, l.find(" (")));
    }
    return out;
  }

  TempDir dir_;
  LogCapture log_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::unique_ptr<TlsServer> server_;

 private:
  static HttpsMirror* nginx_;
};

HttpsMirror* Faults::nginx_ = nullptr;

TEST_F(Faults, ResetAfterSomeBytesResumesWithARange) {
  serve([](TlsConn& c, const std::string& head, int n) {
    size_t from = rangeFrom(head);
    if (n == 1) {
      c.Write(ok200(kFile.size()) + kFile.substr(0, 45'000));
      c.Reset();
      return;
    }
    c.Write(partial(from, kFile.size() - from, std::to_string(kFile.size())) + kFile.substr(from));
  });
  Error err = Download(Background(), client(), spec());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::ReadFile(dir_ / "cache" / kName), kFile);
  // A reset may drop what the client had not read yet: the range asks for
  // the rest of whatever arrived.
  auto r = ranges();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "-");
  ASSERT_TRUE(r[1].starts_with("bytes="));
  EXPECT_GT(std::stoul(r[1].substr(6)), 0u);
  EXPECT_TRUE(log_.Contains(fmt::format("download interrupted, retrying in 1ms ({}): ", host())));
  EXPECT_EQ(progress().back(), "download 100%");
}

TEST_F(Faults, ARangeAnsweredWronglyStillEndsInTheRightFile) {
  struct Case {
    const char* name;
    // The answer to the second request, which asks for bytes=<from>-.
    std::function<void(TlsConn&, size_t from)> second;
    std::vector<std::string> progressAfterRetry;
  } cases[] = {
      {"200: start again from byte 0",
       [](TlsConn& c, size_t) { c.Write(ok200(kFile.size()) + kFile); },
       {"download 10%", "download 20%", "download 30%", "download 40%", "download 50%", "download 60%",
        "download 70%", "download 80%", "download 90%", "download 100%"}},
      {"total *: offset plus length",
       [](TlsConn& c, size_t from) { c.Write(partial(from, kFile.size() - from, "*") + kFile.substr(from)); },
       {"download 50%", "download 60%", "download 70%", "download 80%", "download 90%", "download 100%"}},
      {"416: the checksum decides on what is there", [](TlsConn& c, size_t) {
         c.Write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
       }, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    forget();
    fs::remove_all(dir_ / "cache");
    LogCapture log;
    const bool whole = std::string(tc.name).starts_with("416");
    serve([&](TlsConn& c, const std::string& head, int n) {
      if (n > 1) return tc.second(c, rangeFrom(head));
      // The first answer claims more than it sends, then closes; for 416 it
      // carries the whole file.
      c.Write(ok200(kFile.size() + 10) + kFile.substr(0, whole ? kFile.size() : 40'000));
      c.End();
    });
    Error err = Download(Background(), client(), spec());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testing::ReadFile(dir_ / "cache" / kName), kFile);
    EXPECT_EQ(ranges().back(), whole ? "bytes=100000-" : "bytes=40000-");
    std::vector<std::string> after;
    bool retried = false;
    for (const auto& l : log.Lines()) {
      if (retried && l.starts_with("download ")) after.push_back(l.substr(0, l.find(" (")));
      retried = retried || l.starts_with("download interrupted");
    }
    EXPECT_EQ(after, tc.progressAfterRetry);
  }
}

TEST_F(Faults, BrokenTransfersAreTriedFourTimesThenTheURLIsSkipped) {
  serve([](TlsConn& c, const std::string& head, int) {
    size_t from = rangeFrom(head);
    std::string start = from ? partial(from, kFile.size() - from, std::to_string(kFile.size())) : ok200(kFile.size());
    c.Write(start + kFile.substr(from, 1000));
    c.End();  // closed cleanly, so exactly 1000 more bytes arrive each time
  });
  Error err = Download(Background(), client(), spec());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("every download failed the SHA256SUMS check / 所有下載都未通過 SHA256SUMS 核對: "))
      << err.Message();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "bytes=1000-", "bytes=2000-", "bytes=3000-"}));
  std::vector<std::string> waits;
  for (const auto& l : progress()) {
    if (l.starts_with("download interrupted")) waits.push_back(l);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"download interrupted, retrying in 1ms",
                                             "download interrupted, retrying in 2ms",
                                             "download interrupted, retrying in 3ms"}));
  EXPECT_EQ(cacheDir(), std::vector<std::string>{});
}

TEST_F(Faults, FailuresBeforeTheFirstBodyByteAreNotRetried) {
  struct Case {
    const char* name;
    std::function<void(TlsConn&)> answer;
    std::string err;  // after `Get "<url>": ` when the request itself failed
    bool request;
  } cases[] = {
      {"reset before the head", [](TlsConn& c) { c.Reset(); }, "", true},
      {"reset after the head", [](TlsConn& c) { c.Write(ok200(kFile.size())); c.Reset(); }, "", false},
      {"status", [](TlsConn& c) { c.Write("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"); }, "status 503", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    forget();
    serve([&](TlsConn& c, const std::string&, int) { tc.answer(c); });
    Error err = Download(Background(), client(), spec());
    ASSERT_TRUE(err);
    EXPECT_EQ(count(), 1u);
    const std::string prefix = "every download failed the SHA256SUMS check / 所有下載都未通過 SHA256SUMS 核對: ";
    if (tc.request) {
      EXPECT_TRUE(err.Message().starts_with(prefix + "Get \"" + server_->url() + "/file\": ")) << err.Message();
    } else if (!tc.err.empty()) {
      EXPECT_EQ(err.Message(), prefix + tc.err);
    }
    EXPECT_FALSE(log_.Contains("download interrupted"));
  }
}

TEST_F(Faults, ABodyWithoutLengthIsReadToItsEndWithoutProgress) {
  serve([](TlsConn& c, const std::string&, int) {
    c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kFile);
    c.End();
  });
  Error err = Download(Background(), client(), spec());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::ReadFile(dir_ / "cache" / kName), kFile);
  EXPECT_EQ(progress(), std::vector<std::string>{});
}

TEST_F(Faults, ASilentConnectionFailsAfterTheIdleTime) {
  struct Case {
    const char* name;
    std::function<void(TlsConn&)> answer;
    std::string err;
  } cases[] = {
      {"no head", [](TlsConn& c) { c.WaitClosed(); }, "Get \"{}/file\": timeout awaiting response headers"},
      {"no body", [](TlsConn& c) { c.Write(ok200(kFile.size())); c.WaitClosed(); }, "i/o timeout: no byte for 300ms"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    forget();
    serve([&](TlsConn& c, const std::string&, int) { tc.answer(c); });
    Client cl = client();
    cl.timing.ReadIdle = 300ms;
    cl.timing.ResponseHeaders = 300ms;
    Error err = Download(Background(), cl, spec());
    EXPECT_EQ(err.Message(), "every download failed the SHA256SUMS check / 所有下載都未通過 SHA256SUMS 核對: " +
                                 fmt::format(fmt::runtime(tc.err), server_->url()));
    EXPECT_EQ(count(), 1u);
  }
}

// A body that trickles a byte every 20 ms is never idle long enough for the
// idle limit, but stays below the floor rate: each attempt fails after one
// window and is tried again, as a break is.
TEST_F(Faults, ABodyBelowTheFloorRateIsTriedAgainThenSkipped) {
  serve([](TlsConn& c, const std::string&, int) {
    if (!c.Write(ok200(kFile.size()))) return;
    for (size_t i = 0; c.Write(kFile.substr(i % kFile.size(), 1)); ++i) std::this_thread::sleep_for(20ms);
  });
  Client cl = client();
  cl.timing.MinRate = 1000;
  cl.timing.RateWindow = 200ms;
  Error err = Download(Background(), cl, spec());
  EXPECT_TRUE(err.Message().starts_with("every download failed the SHA256SUMS check / 所有下載都未通過 SHA256SUMS 核對: "
                                        "transfer too slow: "))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" bytes in 200ms (at least 1000 bytes a second are needed)")) << err.Message();
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(progress(), (std::vector<std::string>{"download interrupted, retrying in 1ms",
                                                  "download interrupted, retrying in 2ms",
                                                  "download interrupted, retrying in 3ms"}));
}

// Fast enough for the floor and never idle, but slow: each address of a
// fetch ends at its deadline, all attempts together, and the next address
// (none here) is tried. Checksum lists, manifests and signatures are
// fetched the same way as files.
TEST_F(Faults, EachAddressOfAFetchHasADeadline) {
  serve([](TlsConn& c, const std::string&, int) {
    if (!c.Write(ok200(kFile.size()))) return;
    for (size_t i = 0; c.Write(kFile.substr(i % kFile.size(), 64)); i += 64) std::this_thread::sleep_for(10ms);
  });
  Client cl = client();
  cl.timing.MinRate = 0;
  cl.timing.WholeBase = 300ms;
  cl.timing.WholeRate = int64_t{1} << 40;
  const std::string within = fmt::format("not complete within 300ms ({})", host());
  Error err = Download(Background(), cl, spec());
  EXPECT_TRUE(err.Message().contains(within)) << err.Message();
  EXPECT_EQ(count(), 1u);

  forget();
  auto text = FetchText(Background(), cl, {server_->url() + "/manifest.json"}, 1 << 20, "manifest");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Message().starts_with("read manifest: " + within)) << text.error().Message();
  EXPECT_EQ(count(), 1u);

  // The deadline grows with the most a fetch may bring.
  Client::Timing t;
  EXPECT_EQ(WholeLimit(t, 0), 2min);
  EXPECT_EQ(WholeLimit(t, 64 << 20), 2min + 1024s);
  EXPECT_EQ(WholeLimit(t, 1 << 20), 2min + 16s);
  EXPECT_EQ(WholeLimit(t, 100 << 10), 2min + 1562ms);
}

TEST_F(Faults, TheHeaderLimitRunsFromTheRequestWhateverArrivesMeanwhile) {
  // The head of a good response spread over 30 writes 25 ms apart (750 ms
  // in all, each gap far within the idle limit), then the rest of it: whole
  // header lines, or the head a byte at a time.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  std::vector<std::string> lines{status};
  for (int i = 1; i < 30; ++i) lines.push_back(fmt::format("X-Trickle-{:02}: .\r\n", i));
  std::vector<std::string> bytes;
  for (char ch : status + "X-Slow: xxxxx") bytes.emplace_back(1, ch);
  const std::string tail = fmt::format("Content-Length: {}\r\n\r\n", kFile.size()) + kFile;
  struct Case {
    const char* name;
    const std::vector<std::string>& pieces;
    std::string rest;
  } cases[] = {
      {"a header line at a time", lines, tail},
      {"a byte at a time", bytes, "\r\n" + tail},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    forget();
    // The server's connection thread may still be writing when the test
    // body ends: it keeps its own copy of what it sends.
    serve([pieces = tc.pieces, rest = tc.rest](TlsConn& c, const std::string&, int) {
      for (const auto& piece : pieces) {
        if (!c.Write(piece)) return;
        std::this_thread::sleep_for(25ms);
      }
      c.Write(rest);
    });
    Client cl = client();
    cl.timing.ResponseHeaders = 250ms;
    Error err = Download(Background(), cl, spec());
    EXPECT_EQ(err.Message(), "every download failed the SHA256SUMS check / 所有下載都未通過 SHA256SUMS 核對: " +
                                 fmt::format("Get \"{}/file\": timeout awaiting response headers", server_->url()));
    EXPECT_EQ(count(), 1u);
  }
}

TEST_F(Faults, RedirectsFollowTheDownloadRules) {
  std::atomic<int> port{0};
  serve([&port](TlsConn& c, const std::string& head, int) {
    std::string path = RequestPath(head);
    auto to = [&](std::string_view host, std::string_view p) { return fmt::format("https://{}:{}{}", host, port.load(), p); };
    if (path == "/file") {
      c.Write(ok200(kFile.size()) + kFile);
    } else if (path == "/same") {
      c.Write(redirect("/dir/../file"));
    } else if (path == "/listed") {
      c.Write(redirect(to("mirror2.localhost", "/file")));
    } else if (path == "/unlisted") {
      c.Write(redirect(to("other.localhost", "/file")));
    } else if (path == "/plain") {
      c.Write(redirect(fmt::format("http://localhost:{}/file", port.load())));
    } else if (path.starts_with("/chain/")) {
      int left = std::stoi(path.substr(7));
      c.Write(redirect(left == 0 ? "/file" : fmt::format("/chain/{}", left - 1)));
    } else {
      c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  });
  port = server_->port();
  struct Case {
    std::string path;
    std::string refusedAt;  // empty: followed
    std::string err;
  } cases[] = {
      {"/same", "", ""},
      {"/listed", "", ""},
      {"/chain/3", "", ""},  // four redirects
      {"/unlisted", "https://other.localhost:{}/file", "redirect left the allowed download hosts"},
      {"/plain", "http://localhost:{}/file", "redirect must use https"},
      {"/chain/4", "https://localhost:{}/file", "too many redirects"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    fs::remove_all(dir_ / "cache");
    Error err = Download(Background(), client(), spec(tc.path));
    if (tc.refusedAt.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), fmt::format("every download failed the SHA256SUMS check / 所有下載都未通過 SHA256SUMS 核對: "
                                         "Get \"{}\": {}",
                                         fmt::format(fmt::runtime(tc.refusedAt), server_->port()), tc.err));
    EXPECT_FALSE(fs::exists(dir_ / "cache" / kName));
  }

  // The caller's own check comes last, with the chain so far.
  std::vector<std::string> seen;
  Client c = client();
  c.CheckRedirect = [&](const std::string& url, const std::vector<std::string>& via) -> Error {
    seen.push_back(url + " after " + std::to_string(via.size()));
    return Error::New("not today");
  };
  fs::remove_all(dir_ / "cache");
  Error err = Download(Background(), c, spec("/listed"));
  EXPECT_TRUE(err.Message().ends_with("\": not today")) << err.Message();
  EXPECT_EQ(seen, std::vector<std::string>{fmt::format("https://mirror2.localhost:{}/file after 1", server_->port())});
  seen.clear();
  EXPECT_TRUE(Download(Background(), c, spec("/unlisted")));
  EXPECT_EQ(seen, std::vector<std::string>{});
}

TEST_F(Faults, CancellationReachesATransferAndAWait) {
  // A transfer that stalls in mid-body.
  serve([](TlsConn& c, const std::string&, int) {
    c.Write(ok200(kFile.size()) + kFile.substr(0, 10));
    c.WaitClosed();
  });
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread stopper([&] {
      testing::Eventually([&] { return count() == 1; });
      cancel();
    });
    Error err = Download(ctx, client(), spec());
    stopper.join();
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
    EXPECT_EQ(err.Message(), "context canceled");
    EXPECT_EQ(cacheDir(), std::vector<std::string>{});
  }

  // A wait of 30 s before the next attempt.
  forget();
  serve([](TlsConn& c, const std::string&, int) {
    c.Write(ok200(kFile.size()) + kFile.substr(0, 10));
    c.End();
  });
  auto [ctx, cancel] = WithCancel(Background());
  Client slow = client();
  slow.timing.RetryWaits = {30s};
  std::thread stopper([&] {
    log_.WaitFor("download interrupted, retrying in 30s", 10'000);
    cancel();
  });
  auto start = Clock::now();
  Error err = Download(ctx, slow, spec());
  stopper.join();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(count(), 1u);
}

TEST_F(Faults, TheFirstRealWaitIsFiveSeconds) {
  serve([](TlsConn& c, const std::string& head, int n) {
    size_t from = rangeFrom(head);
    if (n == 1) {
      c.Write(ok200(kFile.size()) + kFile.substr(0, 500));
      c.End();  // a clean close: the 500 bytes surely arrive, so the transfer broke after its first byte
      return;
    }
    c.Write(partial(from, kFile.size() - from, std::to_string(kFile.size())) + kFile.substr(from));
  });
  Client real = client();
  real.timing = Client::Timing{};
  auto start = Clock::now();
  Error err = Download(Background(), real, spec());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GE(Clock::now() - start, 5s);
  EXPECT_TRUE(log_.Contains(fmt::format("download interrupted, retrying in 5s ({})", host())));
}

}  // namespace
}  // namespace zent::mirror
