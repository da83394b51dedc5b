// The console control handler as Windows sees it. (The handler's body is
// tested on every host through onConsole in a child process; a real control
// event cannot be delivered under the test runner's console-less Wine.)
#include <gtest/gtest.h>

#include "shutdown/shutdown.h"
#include "support/support.h"

namespace zent::shutdown {
namespace {

TEST(WindowsConsole, HandlerIsAccepted) {
  testing::LogCapture logs;
  InstallHandlers();
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
}

}  // namespace
}  // namespace zent::shutdown
