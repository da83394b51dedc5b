// Background() on Linux: a controlling terminal is the console window.
#include <gtest/gtest.h>

#include "support/child.h"

namespace zent::console {
namespace {

std::vector<std::string> run(const std::vector<std::string>& args) {
  testing::TestProgram p(args);
  EXPECT_TRUE(p.Started());
  auto out = p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
  return out;
}

TEST(Background, TrueWithoutAControllingTerminalFalseWithOne) {
  std::string helper = testing::HelperPath("console_logger");
  // A new session has no controlling terminal, as under a service manager.
  EXPECT_EQ(run({"/usr/bin/setsid", "--wait", helper, "--background"}),
            std::vector<std::string>{"background true"});
  // script(1) gives the program a terminal of its own, as a terminal window does.
  EXPECT_EQ(run({"/usr/bin/script", "-qec", helper + " --background", "/dev/null"}),
            std::vector<std::string>{"background false"});
}

}  // namespace
}  // namespace zent::console
