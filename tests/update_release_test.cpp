// zent-release, the publisher's tool, as a publisher runs it: a new key,
// its address, a manifest signed and verified, and what it refuses. Its
// signature is the one the worker checks.
#include <gtest/gtest.h>

#include "support/release.h"
#include "support/support.h"
#include "support/worker_process.h"
#include "update/update.h"

namespace zent::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int code;
  std::string out;
};

Outcome release(const std::vector<std::string>& args, const fs::path& cwd) {
  testing::WorkerProcess p(testing::BuildDir() / "tools" / "zent-release", args, {"PATH=/usr/bin:/bin"}, cwd);
  int code = p.Wait(30s);
  return {code, p.Output()};
}

TEST(ZentRelease, SignsWhatTheWorkerAcceptsAndRefusesTheRest) {
  testing::TempDir dir;
  const std::string manifest = testing::ManifestText("9.0.0", "2026-01-05T00:00:00Z", {{"linux", {"w.tar.gz", "w"}}});
  testing::WriteFile(dir / "manifest.json", manifest);

  Outcome made = release({"key", "release.key"}, dir.path());
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string address = made.out.substr(0, 42);
  EXPECT_EQ(release({"address", "release.key"}, dir.path()).out, address + "\n");
  // An existing key is never replaced.
  EXPECT_EQ(release({"key", "release.key"}, dir.path()).code, 1);

  // Without an expiry it signs, and says what that leaves open.
  Outcome signedRun = release({"sign", "release.key", "manifest.json"}, dir.path());
  ASSERT_EQ(signedRun.code, 0) << signedRun.out;
  EXPECT_NE(signedRun.out.find("signed manifest.json with " + address + "\n"), std::string::npos) << signedRun.out;
  EXPECT_NE(signedRun.out.find("zent-release: warning: manifest.json names no \"expires\" time"), std::string::npos)
      << signedRun.out;
  EXPECT_FALSE(VerifySignature(manifest, testing::ReadFile(dir / "manifest.json.sig"), address));

  std::string expiring = manifest;
  expiring.insert(expiring.find(R"(,"artifacts")"), R"(,"expires":"2026-02-05T00:00:00Z")");
  testing::WriteFile(dir / "expiring.json", expiring);
  Outcome quiet = release({"sign", "release.key", "expiring.json"}, dir.path());
  ASSERT_EQ(quiet.code, 0) << quiet.out;
  EXPECT_EQ(quiet.out, "signed expiring.json with " + address + "\n");
  EXPECT_FALSE(VerifySignature(expiring, testing::ReadFile(dir / "expiring.json.sig"), address));

  Outcome ok = release({"verify", address, "manifest.json"}, dir.path());
  EXPECT_EQ(ok.code, 0) << ok.out;
  Outcome foreign = release({"verify", testing::ReleaseKey(3).AddressHex(), "manifest.json"}, dir.path());
  EXPECT_EQ(foreign.code, 1);
  EXPECT_NE(foreign.out.find("not by the release key " + testing::ReleaseKey(3).AddressHex()), std::string::npos)
      << foreign.out;

  // A manifest the worker would refuse is never signed.
  testing::WriteFile(dir / "bad.json", R"({"version":"9.0.0-beta","published":"2026-01-05T00:00:00Z","artifacts":{}})");
  Outcome bad = release({"sign", "release.key", "bad.json"}, dir.path());
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("release manifest: version is not dotted decimal numbers"), std::string::npos) << bad.out;
  EXPECT_FALSE(fs::exists(dir / "bad.json.sig"));

  EXPECT_EQ(release({"sign", "release.key"}, dir.path()).code, 2);
}

}  // namespace
}  // namespace zent::update
