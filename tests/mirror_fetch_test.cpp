// zent-fetch, the one-download command, as an owner runs it: interrupted in
// mid-transfer it removes its temporary file and exits 1, since 0 means the
// verified file is in place and nothing else.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/eventually.h"
#include "support/support.h"
#include "support/tlsserver.h"
#include "support/worker_process.h"

namespace zent::mirror {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ZentFetch, AnInterruptLeavesNothingBehindAndFails) {
  const std::string name = "rigel-1.23.2-linux.tar.gz";
  testing::StalledDownload download(name);
  ASSERT_TRUE(download.Ok()) << download.Error();
  testing::TempDir dir;
  testing::WriteFile(dir / "config.yaml", fmt::format("network:\n  download_hosts: [localhost]\n  ca_file: {}\n",
                                                       download.CAFile()));
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  testing::WorkerProcess fetch(testing::BuildDir() / "tools" / "zent-fetch",
                               download.FetchArgs((dir / "config.yaml").string(), (cache / name).string()),
                               {"PATH=/usr/bin:/bin"}, dir.path());
  // The transfer has begun once its temporary file is there.
  ASSERT_TRUE(testing::Eventually([&] { return !fs::is_empty(cache); }, 30s)) << fetch.Output();
  fetch.Signal(SIGINT);
  EXPECT_EQ(fetch.Wait(), 1) << fetch.Output();
  EXPECT_TRUE(fs::is_empty(cache));
}

}  // namespace
}  // namespace zent::mirror
