// Releases of the worker: the manifest read strictly, its signature by the
// release key, refusals of replayed and foreign manifests before any
// download, the daily plan with an injected clock, the release archive and
// the one-step swap.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "digest/digest.h"
#include "support/archives.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/release.h"
#include "support/stepclock.h"
#include "support/support.h"
#include "update/trial.h"
#include "update/update.h"

namespace zent::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReleaseKey;

const std::string kWorkerBytes = "#!/bin/sh\necho new worker\n";

std::string manifestFor(const std::string& version, const std::string& published = "2026-01-05T00:00:00Z") {
  return testing::ManifestText(version, published, {{"linux", {"worker-linux.tar.gz", "archive"}}});
}

// `manifest` with an expiry after its publication time.
std::string withExpiry(const std::string& manifest, const std::string& expires) {
  const std::string at = R"(","artifacts")";
  std::string out = manifest;
  out.insert(out.find(at) + 1, R"(,"expires":")" + expires + "\"");
  return out;
}

TEST(Manifest, ReadsAWellFormedOne) {
  auto m = ParseManifest(
      R"({"version":"1.3.0","published":"2026-01-05T00:00:00Z","artifacts":{"linux":{"url":"https://x.test/a/zent-1.3.0.tar.gz?dl=1","sha256":")" +
      std::string(64, 'a') + R"(","size":2100000}}})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.3.0");
  EXPECT_EQ(m->Published, 1767571200);
  ASSERT_EQ(m->Artifacts.count("linux"), 1u);
  EXPECT_EQ(m->Artifacts.at("linux").Name(), "zent-1.3.0.tar.gz");
  EXPECT_EQ(m->Artifacts.at("linux").Size, 2100000);
}

TEST(Manifest, RefusesWhatCannotBeTrusted) {
  const std::string sha = std::string(64, 'a');
  auto art = [&](const std::string& url, const std::string& digest, const std::string& size) {
    return R"({"version":"1.3.0","published":"2026-01-05T00:00:00Z","artifacts":{"linux":{"url":")" + url +
           R"(","sha256":")" + digest + R"(","size":)" + size + "}}}";
  };
  struct Case {
    std::string text, why;
  } cases[] = {
      {"not json", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"version":"1.3.0-rc1","published":"2026-01-05T00:00:00Z","artifacts":{}})", "version is not"},
      {R"({"version":"","published":"2026-01-05T00:00:00Z","artifacts":{}})", "version is not"},
      {R"({"version":"1.3.0","published":"2026-02-30T00:00:00Z","artifacts":{}})", "published is not"},
      {R"({"version":"1.3.0","published":"2027-01-05 00:00:00","artifacts":{}})", "published is not"},
      {R"({"version":"1.3.0","published":"2026-01-05T00:00:00Z"})", "artifacts missing"},
      {art("http://x.test/a.tar.gz", sha, "1"), "url is not an https file address"},
      {art("https://x.test/", sha, "1"), "url is not an https file address"},
      {art("https://x.test/..", sha, "1"), "url is not an https file address"},
      {art("https://x.test/a.tar.gz", std::string(64, 'A'), "1"), "sha256 is not"},
      {art("https://x.test/a.tar.gz", sha.substr(1), "1"), "sha256 is not"},
      {art("https://x.test/a.tar.gz", sha, "0"), "size is not above 0"},
      {art("https://x.test/a.tar.gz", sha, "\"12\""), "size missing"},
      {art("https://user:secret@x.test/a.tar.gz", sha, "1"), "url carries a user name or password"},
      {art("https://secret@x.test/a.tar.gz", sha, "1"), "url carries a user name or password"},
      {art("https://x.test/a\\\\..\\\\C:x.exe", sha, "1"), "url is not an https file address"},
      {R"({"version":"1.3.0","published":"2026-01-05T00:00:00Z","expires":"2026-01-05T00:00:00Z","artifacts":{}})",
       "expires is not after published"},
      {R"({"version":"1.3.0","published":"2026-01-05T00:00:00Z","expires":1767571200,"artifacts":{}})",
       "expires is not a UTC time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseManifest(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().Message().find(c.why), std::string::npos) << m.error().Message();
    EXPECT_TRUE(m.error().Message().starts_with("release manifest: ")) << m.error().Message();
    // What an address carries never reaches a line of the log.
    EXPECT_EQ(m.error().Message().find("secret"), std::string::npos) << m.error().Message();
  }
}

TEST(Manifest, AnExpiryIsOptional) {
  auto m = ParseManifest(R"({"version":"1.3.0","published":"2026-01-05T00:00:00Z","expires":"2026-02-04T00:00:00Z","artifacts":{}})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Expires, 1767571200 + 30 * 86400);
  EXPECT_EQ(ParseManifest(manifestFor("1.3.0"))->Expires, 0);
}

// The name a download is saved under, on Windows too, where a backslash
// separates folders and "C:" names a drive.
TEST(Manifest, ArtefactNamesStayInTheirFolder) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://x.test/r/setup-9.0.0.exe", "setup-9.0.0.exe"},
      {"https://x.test/r/setup.exe?x=a/b#c", "setup.exe"},
      {"https://x.test/a\\..\\..\\x.exe", "x.exe"},
      {"https://x.test/a\\", ""},
      {"https://x.test/a\\..", ""},
      {"https://x.test/C:x.exe", ""},
      {"https://x.test/setup.exe:stream", ""},
      {"https://x.test/a|b.exe", ""},
      {"https://x.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Artifact{.URL = c.url}.Name(), c.name);
  }
  const fs::path dir = fs::path("state") / "update";
  EXPECT_TRUE(IsFileNameIn(dir, dir / "x.exe"));
  EXPECT_FALSE(IsFileNameIn(dir, dir / ".."));
  EXPECT_FALSE(IsFileNameIn(dir, dir / "a" / "x.exe"));
  EXPECT_FALSE(IsFileNameIn(dir, dir / ""));
}

TEST(Versions, CompareNumberByNumber) {
  struct Case {
    std::string a, b;
    std::optional<int> want;
  } cases[] = {
      {"1.3.0", "1.2.5", 1}, {"1.2.5", "1.3.0", -1}, {"1.10.0", "1.9.9", 1}, {"1.2", "1.2.0", 0},
      {"2", "1.99.99", 1},   {"1.2.5", "1.2.5", 0},  {"1.2.x", "1.2.5", std::nullopt},
      {"1..2", "1.2", std::nullopt}, {"", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
  }
}

// A version rolled back is the same version however many zeros an offer
// adds to it.
TEST(Versions, TheBadListComparesAsOffersDo) {
  State s;
  s.Bad = {"9.0.0", "not-a-version"};
  EXPECT_TRUE(s.IsBad("9.0.0"));
  EXPECT_TRUE(s.IsBad("9.0.0.0"));
  EXPECT_TRUE(s.IsBad("9"));
  EXPECT_TRUE(s.IsBad("not-a-version"));
  EXPECT_FALSE(s.IsBad("9.0.0.1"));
  EXPECT_FALSE(s.IsBad("9.1"));
}

TEST(Signature, OnlyTheReleaseKeyOverTheExactBytes) {
  const auto key = ReleaseKey(1), other = ReleaseKey(2);
  const std::string m = manifestFor("9.0.0");
  const std::string sig = *key.SignText(m);
  EXPECT_FALSE(VerifySignature(m, sig + "\n", key.AddressHex()));
  EXPECT_FALSE(VerifySignature(m, sig, ToLowerASCII(key.AddressHex())));
  Error foreign = VerifySignature(m, *other.SignText(m), key.AddressHex());
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign.Message(), fmt::format("release manifest signed by {}, not by the release key {}",
                                           other.AddressHex(), key.AddressHex()));
  EXPECT_TRUE(VerifySignature(m + " ", sig, key.AddressHex()));
  EXPECT_TRUE(VerifySignature(m, "0x1234", key.AddressHex()));
}

TEST(State, SurvivesARoundTripAndRefusesNonsense) {
  testing::TempDir dir;
  const fs::path path = dir / "update.json";
  auto empty = LoadState(path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->PublishedSeen, 0);

  State s;
  s.PublishedSeen = 1767571200;
  s.Bad = {"9.0.0"};
  s.OnTrial = State::Trial{.Version = "9.0.0", .PreviousVersion = "1.2.5", .Exe = "/x/zent-gpu-worker",
                           .Registration = "/k/registration.json", .Log = "", .WaitPid = 42, .Setup = ""};
  ASSERT_FALSE(SaveState(path, s));
  auto back = LoadState(path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->PublishedSeen, s.PublishedSeen);
  EXPECT_TRUE(back->IsBad("9.0.0"));
  ASSERT_TRUE(back->OnTrial);
  EXPECT_EQ(back->OnTrial->Exe, "/x/zent-gpu-worker");
  EXPECT_EQ(back->OnTrial->WaitPid, 42);
  EXPECT_EQ(back->OnTrial->Setup, "");

  // A Windows trial names the setup program its watcher runs.
  s.OnTrial->Setup = "C:\\Users\\o\\AppData\\Roaming\\ZENT\\gpu-share\\update\\setup-9.0.0.exe";
  ASSERT_FALSE(SaveState(path, s));
  back = LoadState(path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_TRUE(back->OnTrial);
  EXPECT_EQ(back->OnTrial->Setup, s.OnTrial->Setup);

  for (const std::string& text : std::vector<std::string>{"[]", R"({"published_seen":"x"})", R"({"bad":[1]})", R"({"trial":{"version":1}})",
                                 R"({"trial":{"version":"9","previous_version":"1","exe":"e","registration":"r","log":"","wait_pid":1,"setup":7}})",
                                 std::string(100 << 10, ' ')}) {
    SCOPED_TRACE(text.substr(0, 40));
    testing::WriteFile(path, text);
    auto r = LoadState(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("update state ")) << r.error().Message();
  }
}

// A rollback for a reason that may be this computer's holds the version
// back for a day, and only the third makes it bad; evidence about the
// release makes it bad at once. Both survive update.json.
TEST(State, RollbacksAddUpToAVerdict) {
  testing::TempDir dir;
  const int64_t now = 1767571200;
  const int64_t day = 86400;
  State s;
  EXPECT_EQ(RecordRollback(s, "9.0.0", State::Verdict::Retry, now), 1);
  ASSERT_NE(s.RetryOf("9.0.0.0"), nullptr);
  EXPECT_EQ(s.RetryOf("9.0.0")->After, now + day);
  EXPECT_FALSE(s.IsBad("9.0.0"));
  EXPECT_EQ(RecordRollback(s, "9.0.0", State::Verdict::Retry, now + day), 2);
  EXPECT_FALSE(s.IsBad("9.0.0"));

  s.OnTrial = State::Trial{.Version = "9.1.0", .PreviousVersion = "1.2.5", .Exe = "/x/zent-gpu-worker",
                           .Registration = "/k/registration.json", .Log = "", .WaitPid = 0, .Setup = "",
                           .Exits = 2, .Decided = State::Verdict::Bad, .Why = "exited 3 times before registering"};
  ASSERT_FALSE(SaveState(dir / "update.json", s));
  auto back = LoadState(dir / "update.json");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_NE(back->RetryOf("9.0.0"), nullptr);
  EXPECT_EQ(back->RetryOf("9.0.0")->Count, 2);
  EXPECT_EQ(back->RetryOf("9.0.0")->After, now + 2 * day);
  ASSERT_TRUE(back->OnTrial);
  EXPECT_EQ(back->OnTrial->Exits, 2);
  EXPECT_EQ(back->OnTrial->Decided, State::Verdict::Bad);
  EXPECT_EQ(back->OnTrial->Why, "exited 3 times before registering");

  EXPECT_EQ(RecordRollback(*back, "9.0.0", State::Verdict::Retry, now + 2 * day), 3);
  EXPECT_TRUE(back->IsBad("9.0.0"));
  EXPECT_EQ(back->RetryOf("9.0.0"), nullptr);
  RecordRollback(*back, "9.1.0", State::Verdict::Bad, now);
  EXPECT_TRUE(back->IsBad("9.1.0"));

  testing::WriteFile(dir / "update.json", R"({"trial":{"version":"9","previous_version":"1","exe":"e","registration":"r","log":"","wait_pid":1,"verdict":"maybe"}})");
  EXPECT_FALSE(LoadState(dir / "update.json").has_value());
}

// The setup program waits in a folder of the user's between its download
// and its run: it runs only if it still is what the manifest pinned.
TEST(Trial, TheSetupIsHashedAgainBeforeItRuns) {
  testing::TempDir dir;
  const std::string setup = "MZ the setup program";
  testing::WriteFile(dir / "setup.exe", setup);
  testing::WriteFile(dir / "other.exe", setup + "!");
  struct Case {
    std::string name, file, digest, error;
  } cases[] = {
      {"as downloaded", "setup.exe", digest::Sha256Hex(setup), ""},
      {"pinned by no digest (an older record)", "other.exe", "", ""},
      {"changed since", "other.exe", digest::Sha256Hex(setup), "its setup program changed after its download"},
      {"gone", "none.exe", digest::Sha256Hex(setup), "its setup program cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State::Trial t;
    t.Setup = PathToUTF8(dir / c.file);
    t.SetupSHA256 = c.digest;
    Error err = trial::VerifySetup(t);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }
}

// The release directory on a loopback HTTPS mirror, and a worker's view of it.
class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mirror_->Started()) << mirror_->Error();
    net_ = deploy::Builtin();
    net_.Mirrors = {mirror_->Base() + "/downloads", mirror_->BaseFor("mirror2.localhost") + "/downloads"};
    net_.ReleaseKey = key_.AddressHex();
    net_.ReleaseManifest = testing::kManifestPath;
    src_.net = &net_;
    src_.client = mirror::NewClient(net_);
    src_.client.CAFile = mirror_->CAFile();
    src_.client.timing.RetryWaits = {};
    src_.running = "1.2.5";
    src_.goos = "linux";
    src_.statePath = dir_ / "update.json";
  }
  void publish(const std::string& manifest, const signer::Signer& by) {
    testing::PublishRelease(*mirror_, manifest, by, {{"worker-linux.tar.gz", "archive"}});
  }
  // The artefact's requests so far.
  size_t artefactRequests() {
    size_t n = 0;
    for (const auto& r : mirror_->Requests()) n += r.find("worker-linux.tar.gz") != std::string::npos;
    return n;
  }

  testing::HttpsMirror* const mirror_ = &testing::ReleaseMirror();
  const signer::Signer key_ = ReleaseKey(1);
  testing::TempDir dir_;
  deploy::Network net_;
  Source src_;
  testing::LogCapture log_;
};

TEST_F(Releases, ANewerSignedReleaseIsOffered) {
  publish(manifestFor("9.0.0"), key_);
  auto offer = Check(Background(), src_);
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->manifest.Version, "9.0.0");
  EXPECT_EQ((*offer)->artifact.Name(), "worker-linux.tar.gz");
  EXPECT_EQ(LoadState(src_.statePath)->PublishedSeen, 1767571200);
  EXPECT_TRUE(log_.Contains("release manifest seen: version 9.0.0, published 2026-01-05T00:00:00Z"));

  const fs::path dest = dir_ / "dl" / "worker-linux.tar.gz";
  ASSERT_FALSE(Fetch(Background(), src_, **offer, dest));
  EXPECT_EQ(testing::ReadFile(dest), "archive");
}

TEST_F(Releases, RefusalsDownloadNothing) {
  struct Case {
    std::string name;
    std::string manifest;
    bool foreignKey;
    int64_t seen;  // the newest publication seen before
    std::string line;
    bool error;
  } cases[] = {
      {"signed by another key", manifestFor("9.0.0"), true, 0,
       "update refused: release manifest signed by " + ReleaseKey(2).AddressHex() + ", not by the release key", true},
      {"replayed: older than one seen", manifestFor("9.0.0", "2025-12-01T00:00:00Z"), false, 1767571200,
       "update refused: release manifest published 2025-12-01T00:00:00Z is older than one already seen "
       "(2026-01-05T00:00:00Z); nothing downloaded / 拒絕更新，未下載任何檔案",
       true},
      {"not newer", manifestFor("1.2.5"), false, 0,
       "no update: release 1.2.5 is not newer than this worker's 1.2.5 / 沒有更新：發行版 1.2.5 不比本工作機的 1.2.5 新",
       false},
      {"older", manifestFor("1.2.4"), false, 0, "no update: release 1.2.4 is not newer", false},
      {"rolled back before", manifestFor("9.0.0"), false, 0,
       "no update: version 9.0.0 was rolled back before and is never tried again / 沒有更新：版本 9.0.0 先前已回復，不再嘗試",
       false},
      {"rolled back before, offered again with a zero more", manifestFor("9.0.0.0"), false, 0,
       "no update: version 9.0.0.0 was rolled back before", false},
      {"expired", withExpiry(manifestFor("9.0.0"), "2026-01-06T00:00:00Z"), false, 0,
       "update refused: release manifest expired 2026-01-06T00:00:00Z; nothing downloaded", true},
      {"published after the clock allows", manifestFor("9.0.0", "9999-12-31T00:00:00Z"), false, 0,
       "update refused: release manifest published 9999-12-31T00:00:00Z is later than this computer's clock allows",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State before;
    before.PublishedSeen = c.seen;
    if (c.name.starts_with("rolled back before")) before.Bad = {"9.0.0"};
    ASSERT_FALSE(SaveState(src_.statePath, before));
    publish(c.manifest, c.foreignKey ? ReleaseKey(2) : key_);
    const size_t artefactsBefore = artefactRequests();
    auto offer = Check(Background(), src_);
    if (c.error) {
      ASSERT_FALSE(offer.has_value());
      EXPECT_NE(offer.error().Message().find(c.line), std::string::npos) << offer.error().Message();
      EXPECT_EQ(LoadState(src_.statePath)->PublishedSeen, c.seen);
    } else {
      ASSERT_TRUE(offer.has_value()) << offer.error().Message();
      EXPECT_FALSE(offer->has_value());
      EXPECT_TRUE(log_.Contains(c.line)) << log_.Text();
    }
    EXPECT_EQ(artefactRequests(), artefactsBefore);
  }
}

// One signed manifest dated far ahead, whether refused now or stored by a
// version that took it, never refuses the real ones after it; a stored time
// no manifest can carry does not end the program.
// Two workers of one program (one per card), each with its own state: a
// release one of them rolled back is judged so by the other, and retries for
// a local reason add up across them to the verdict.
TEST_F(Releases, OneProgramsWorkersShareTheirVerdicts) {
  const fs::path exe = dir_ / "bin" / "zent-gpu-worker";
  testing::WriteFile(exe, "program");
  src_.exe = exe;
  Source card = src_;
  card.statePath = dir_ / "card1" / "update.json";
  fs::create_directories(card.statePath.parent_path());
  publish(manifestFor("9.0.0"), key_);
  const int64_t now = UnixNow();

  auto program = RecordProgramRollback(exe, "9.0.0", State::Verdict::Retry, now);
  ASSERT_TRUE(program);
  ASSERT_TRUE(Check(Background(), card).has_value());
  EXPECT_TRUE(log_.Contains("no update: version 9.0.0 was rolled back 1 time(s) for a reason that may lie with this "
                            "computer"))
      << log_.Text();

  // The other worker's own record counts one more; the program's verdicts
  // reach the bad list at the third, whoever made it.
  State own;
  RecordRollback(own, "9.0.0", State::Verdict::Retry, now);
  RecordProgramRollback(exe, "9.0.0", State::Verdict::Retry, now);
  program = RecordProgramRollback(exe, "9.0.0", State::Verdict::Retry, now);
  ASSERT_TRUE(program);
  const State joined = WithProgramVerdicts(own, *program);
  EXPECT_TRUE(joined.IsBad("9.0.0"));
  EXPECT_EQ(joined.RetryOf("9.0.0"), nullptr);
  ASSERT_TRUE(Check(Background(), card).has_value());
  EXPECT_TRUE(log_.Contains("no update: version 9.0.0 was rolled back before and is never tried again")) << log_.Text();
  auto shown = LoadVerdicts(card);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Bad, std::vector<std::string>{"9.0.0"});
  // The worker's own file keeps only its own: the program's are read.
  EXPECT_TRUE(LoadState(card.statePath)->Bad.empty());

  // Unreadable program verdicts do not stop a worker's own updates.
  testing::WriteFile(ProgramStatePath(exe), "{");
  auto offer = Check(Background(), card);
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  EXPECT_TRUE(offer->has_value());
}

TEST_F(Releases, NoManifestLocksTheWorkerOut) {
  for (const std::string& stored : {std::to_string(kLatestTime - 86400), std::string("9223372036854775807"),
                                    std::string("18446744073709551615"), std::string("1e300")}) {
    SCOPED_TRACE(stored);
    testing::WriteFile(src_.statePath, R"({"published_seen":)" + stored + R"(,"bad":[]})");
    publish(manifestFor("9.0.0"), key_);
    auto offer = Check(Background(), src_);
    ASSERT_TRUE(offer.has_value()) << offer.error().Message();
    EXPECT_TRUE(offer->has_value());
    EXPECT_EQ(LoadState(src_.statePath)->PublishedSeen, 1767571200);
  }
}

// Each mirror's manifest goes with that mirror's signature; a pair that
// fails a check sends the worker on to the next mirror's.
TEST_F(Releases, EachMirrorsPairIsJudgedTogether) {
  net_.Mirrors = {mirror_->Base() + "/first", mirror_->BaseFor("mirror2.localhost") + "/downloads"};
  publish(manifestFor("9.0.0"), key_);
  const std::string first = "first/" + testing::kManifestPath;
  const std::string good = manifestFor("9.1.0", "2026-01-06T00:00:00Z");
  struct Case {
    std::string name, manifest, signature, line;
  } cases[] = {
      {"a corrupt manifest beside a good signature", good + " ", *key_.SignText(good),
       "not by the release key"},
      {"signed by another key", good, *ReleaseKey(2).SignText(good), "not by the release key"},
      {"expired", withExpiry(good, "2026-01-07T00:00:00Z"), *key_.SignText(withExpiry(good, "2026-01-07T00:00:00Z")),
       "release manifest expired"},
      {"no signature", good, "", "release manifest signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(mirror_->Root() / "first", ec);
    mirror_->Put(first, c.manifest);
    if (!c.signature.empty()) mirror_->Put(first + ".sig", c.signature + "\n");
    ASSERT_FALSE(SaveState(src_.statePath, State{}));
    auto offer = Check(Background(), src_);
    ASSERT_TRUE(offer.has_value()) << offer.error().Message();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->manifest.Version, "9.0.0");
    EXPECT_TRUE(log_.Contains("trying the next mirror")) << log_.Text();
    EXPECT_TRUE(log_.Contains(c.line)) << log_.Text();
  }
}

// -check-update looks beside a running worker: what it reads is not stored.
TEST_F(Releases, AReportingLookWritesNothing) {
  publish(manifestFor("9.0.0"), key_);
  src_.remember = false;
  auto offer = Check(Background(), src_);
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  EXPECT_FALSE(fs::exists(src_.statePath));
}

TEST_F(Releases, ATamperedArtefactNeverReachesItsPlace) {
  publish(manifestFor("9.0.0"), key_);
  // The mirrors' copy changed after the release was published and signed.
  mirror_->Put("downloads/" + std::string(testing::kReleaseDir) + "/worker-linux.tar.gz", "archivf");
  auto offer = Check(Background(), src_);
  ASSERT_TRUE(offer.has_value() && offer->has_value());
  const fs::path dest = dir_ / "dl" / "worker-linux.tar.gz";
  Error err = Fetch(Background(), src_, **offer, dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("every download failed the SHA256SUMS check"), std::string::npos) << err.Message();
  EXPECT_TRUE(log_.Contains("checksum mismatch")) << log_.Text();
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Releases, OversizedOrUnsignedManifestsAreNotRead) {
  // Valid JSON and properly signed, but far larger than any manifest.
  publish(manifestFor("9.0.0") + std::string(70 << 10, ' '), key_);
  auto big = Check(Background(), src_);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Message().find("release manifest exceeds 65536 bytes"), std::string::npos)
      << big.error().Message();

  publish(manifestFor("9.0.0"), key_);
  mirror_->Put("downloads/" + testing::kManifestPath + ".sig", "0xnot a signature\n");
  auto unsigned_ = Check(Background(), src_);
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_NE(unsigned_.error().Message().find("update refused: release manifest signature: signature must be 0x"),
            std::string::npos)
      << unsigned_.error().Message();
  EXPECT_EQ(LoadState(src_.statePath)->PublishedSeen, 0);
}

TEST_F(Releases, NoReleaseKeyMeansNoLook) {
  net_.ReleaseKey.clear();
  auto offer = Check(Background(), src_);
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error().Message(), "this deployment names no release key: the worker does not update itself");
}

// A worker in a folder of its own takes a release while a paid job runs:
// the release is downloaded and unpacked meanwhile, but the executable stays
// as it is and the worker is not ended until the job is over.
TEST_F(Releases, TheSwapAndRestartWaitForThePaidJobToEnd) {
  const std::string current = "#!/bin/sh\nexit 0\n";
  const fs::path exe = dir_ / "bin" / "zent-gpu-worker";
  fs::create_directories(exe.parent_path());
  WriteOptions executable;
  executable.mode = fs::perms(0755);
  ASSERT_FALSE(WriteFileAtomically(exe, current, executable));
  testing::WriteArchive(dir_ / "release.tar.gz", testing::ArchiveFormat::TarGz,
                        {{.name = "zent-gpu-worker", .content = kWorkerBytes, .mode = 0755}});
  const std::string archive = testing::ReadFile(dir_ / "release.tar.gz");
  testing::PublishRelease(*mirror_,
                          testing::ManifestText("9.0.0", "2026-01-05T00:00:00Z", {{"linux", {"worker-linux.tar.gz", archive}}}),
                          key_, {{"worker-linux.tar.gz", archive}});
  src_.exe = exe;
  src_.registration = dir_ / "registration.json";
  auto offer = Check(Background(), src_);
  ASSERT_TRUE(offer.has_value() && offer->has_value());

  std::atomic<bool> jobRuns = true;
  std::atomic<int> busyAsked = 0, exits = 0;
  // What the executable held each time the worker asked whether the job runs.
  std::mutex mu;
  std::vector<std::string> exeWhileAsked;
  // The job loop is held before the wait, so no job starts behind it.
  std::vector<bool> holds;
  bool heldBeforeAsked = false;
  Restart restart{.busy =
                      [&] {
                        std::lock_guard lock(mu);
                        exeWhileAsked.push_back(testing::ReadFile(exe));
                        ++busyAsked;
                        return jobRuns.load();
                      },
                  .exit = [&] { ++exits; },
                  .hold =
                      [&](bool on) {
                        std::lock_guard lock(mu);
                        holds.push_back(on);
                        heldBeforeAsked = heldBeforeAsked || (on && busyAsked == 0);
                      }};
  Error applied;
  std::thread apply([&] { applied = Apply(Background(), src_, **offer, restart); });
  // Asked twice: the job was seen running and the worker kept waiting.
  EXPECT_TRUE(testing::Eventually([&] { return busyAsked >= 2; }, 60s));
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(testing::ReadFile(exe), current);
  jobRuns = false;
  apply.join();
  ASSERT_FALSE(applied) << applied.Message();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(testing::ReadFile(exe), kWorkerBytes);
  EXPECT_EQ(testing::ReadFile(PreviousOf(exe)), current);
  for (const auto& seen : exeWhileAsked) EXPECT_EQ(seen, current);
  EXPECT_EQ(holds, std::vector<bool>{true});
  EXPECT_TRUE(heldBeforeAsked);
  auto state = LoadState(src_.statePath);
  ASSERT_TRUE(state.has_value() && state->OnTrial);
  EXPECT_EQ(state->OnTrial->Version, "9.0.0");
}

// An update that stops short (its context ended while a job ran) lets the
// job loop poll again.
TEST(Restart, TheHoldEndsWhenTheUpdateStopsShort) {
  std::vector<bool> holds;
  Restart restart{.busy = [] { return true; }, .exit = [] {}, .hold = [&](bool on) { holds.push_back(on); }};
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(restart.WaitOutPaidJob(ctx));
  EXPECT_EQ(holds, (std::vector<bool>{true, false}));
}

// A timer over a clock that moves only when the code under test sleeps.
struct FakeTimer {
  testing::StepClock clock;
  std::vector<Duration> sleeps;
  int busyFor = 0;  // how many more busy() calls say a job runs
  Timer timer() {
    return Timer{.now = clock.Func(),
                 .sleep =
                     [this](const Context&, Duration d) {
                       sleeps.push_back(d);
                       clock.Advance(d);
                       return true;
                     },
                 .busy = [this] { return busyFor-- > 0; },
                 .busyRetry = 1min};
  }
};

TEST(Daily, OnceADayAtItsMinuteAndNeverDuringAPaidJob) {
  FakeTimer t;
  const Clock::time_point start = t.clock.Func()();
  std::vector<Duration> checkedAt;  // since the start
  std::vector<bool> busyWhenChecked;
  auto [ctx, cancel] = WithCancel(Background());
  t.busyFor = 0;
  int day = 0;
  RunDaily(ctx, Daily(start, 617min), t.timer(), [&](const Context&) {
    checkedAt.push_back(t.clock.Func()() - start);
    // A paid job starts before the second day's check and runs 3 minutes.
    if (++day == 1) t.busyFor = 3;
    if (day == 3) cancel();
  });
  ASSERT_EQ(checkedAt.size(), 3u);
  EXPECT_EQ(checkedAt[0], 617min);
  EXPECT_EQ(checkedAt[1], 617min + 24h + 3min);  // held back by the job
  EXPECT_EQ(checkedAt[2], 617min + 48h);          // back on its minute
}

TEST(Daily, RandomMinutesStayWithinTheDay) {
  for (int i = 0; i < 200; ++i) {
    Duration d = RandomMinuteOfDay();
    ASSERT_GE(d, Duration::zero());
    ASSERT_LT(d, 24h);
    ASSERT_EQ(d % 1min, Duration::zero());
  }
}

TEST(ReleaseArchive, TheWorkerAndNothingElse) {
  using testing::ArchiveEntry;
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string error;  // empty: the worker comes out
  } cases[] = {
      {"top", {{.name = "README", .content = "r"}, {.name = "zent-gpu-worker", .content = kWorkerBytes}}, ""},
      {"one folder down", {{.name = "zent-gpu-worker-9.0.0/zent-gpu-worker", .content = kWorkerBytes}}, ""},
      {"climbing", {{.name = "../zent-gpu-worker", .content = kWorkerBytes}}, "no zent-gpu-worker in it"},
      {"absolute", {{.name = "/zent-gpu-worker", .content = kWorkerBytes}}, "no zent-gpu-worker in it"},
      {"too deep", {{.name = "a/b/zent-gpu-worker", .content = kWorkerBytes}}, "no zent-gpu-worker in it"},
      {"a link", {{.name = "zent-gpu-worker", .kind = ArchiveEntry::Symlink, .link = "/bin/sh"}},
       "no zent-gpu-worker in it"},
      {"empty", {{.name = "zent-gpu-worker", .content = ""}}, "zent-gpu-worker has 0 bytes"},
      {"huge", {{.name = "zent-gpu-worker", .content = "x", .declared = int64_t(300) << 20}}, "has 314572800 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir / (c.name + ".tar.gz");
    const fs::path dest = dir / (c.name + ".out");
    testing::WriteArchive(archive, testing::ArchiveFormat::TarGz, c.entries);
    Error err = ExtractWorker(Background(), archive, dest);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(testing::ReadFile(dest), kWorkerBytes);
      EXPECT_EQ(fs::status(dest).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      EXPECT_FALSE(fs::exists(dest));
    }
  }
  testing::WriteFile(dir / "garbage.tar.gz", "not an archive");
  EXPECT_TRUE(ExtractWorker(Background(), dir / "garbage.tar.gz", dir / "garbage.out"));
}

TEST(Swap, KeepsThePreviousBesideTheNew) {
  testing::TempDir dir;
  const fs::path exe = dir / "zent-gpu-worker";
  testing::WriteFile(exe, "old");
  testing::WriteFile(dir / "zent-gpu-worker.previous", "older");
  testing::WriteFile(dir / "staged", "new");
  ASSERT_FALSE(Swap(exe, dir / "staged"));
  EXPECT_EQ(testing::ReadFile(exe), "new");
  EXPECT_EQ(testing::ReadFile(PreviousOf(exe)), "old");
  EXPECT_EQ(PreviousOf(exe).filename(), "zent-gpu-worker.previous");
  EXPECT_EQ(PreviousOf(dir / "zent-gpu-worker.exe").filename(), "zent-gpu-worker.previous.exe");
  EXPECT_FALSE(fs::exists(dir / "staged"));
}

// Workers of one program (one per card) never update it at the same time.
TEST(UpdateLock, OneHolderPerProgram) {
  testing::TempDir dir;
  const fs::path exe = dir / "zent-gpu-worker";
  testing::WriteFile(exe, "program");
  {
    auto first = UpdateLock::Take(exe);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    auto second = UpdateLock::Take(exe);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().Message().find("another worker of " + PathToUTF8(exe) + " is updating it"),
              std::string::npos)
        << second.error().Message();
    // Another program beside it has a lock of its own.
    testing::WriteFile(dir / "other", "program");
    EXPECT_TRUE(UpdateLock::Take(dir / "other").has_value());
  }
  EXPECT_TRUE(UpdateLock::Take(exe).has_value());
}

TEST(Package, OnlyAListedExecutableBelongsToIt) {
  testing::TempDir dir;
  testing::WriteFile(dir / "zent-gpu-worker.list", "/.\n/usr\n/usr/bin\n/usr/bin/zent-gpu-worker\n");
  EXPECT_TRUE(ListedByPackage(dir / "zent-gpu-worker.list", "/usr/bin/zent-gpu-worker"));
  EXPECT_TRUE(ListedByPackage(dir / "zent-gpu-worker.list", "/usr/bin/../bin/zent-gpu-worker"));
  EXPECT_FALSE(ListedByPackage(dir / "zent-gpu-worker.list", "/home/o/worker/zent-gpu-worker"));
  EXPECT_FALSE(ListedByPackage(dir / "missing.list", "/usr/bin/zent-gpu-worker"));
}

}  // namespace
}  // namespace zent::update
