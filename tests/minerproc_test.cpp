// Finding a program by name among all the system's processes, with the
// tests' own Rigel started under the name the provider looks for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "minerproc/minerproc.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/support.h"

namespace zent::minerproc {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::TempDir;

TEST(MinerProc, AProgramIsFoundByItsNameWhoeverStartedIt) {
  TempDir tmp;
  fs::path helper = testing::HelperPath("minerproc_rigel");
  // A name no other test uses, so that parallel tests cannot disturb it.
  std::string name = "zrigelprobe";
  fs::path copy = tmp / (name + helper.extension().string());
  fs::copy_file(helper, copy);
  EXPECT_FALSE(AnyProcessNamed(name));
  {
    testing::TestProgram rigel({copy.string(), (tmp / "logs" / "rigel.log").string()});
    ASSERT_TRUE(Eventually([&] { return fs::exists(tmp / "logs" / "rigel.pid"); }));
    EXPECT_TRUE(AnyProcessNamed(name));
    EXPECT_TRUE(AnyProcessNamed("ZRigelProbe"));
    EXPECT_TRUE(AnyProcessNamed(name + ".exe") == (helper.extension() == ".exe"));
  }
  EXPECT_TRUE(Eventually([&] { return !AnyProcessNamed(name); }));
}

TEST(MinerProc, HostName) { EXPECT_FALSE(HostName().empty()); }

}  // namespace
}  // namespace zent::minerproc
