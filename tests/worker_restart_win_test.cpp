// The worker's registration with Restart Manager: the flags it is started
// again with, quoted as one command line, and a line too long for the
// system refused with a reason.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "support/support.h"
#include "worker/worker.h"

namespace zent::worker {
namespace {

TEST(RestartRegistration, TheFlagsGoToTheSystemAsOneCommandLine) {
  testing::LogCapture logs;
  registerRestart({"-config", "C:\\Users\\Ann Lee\\config.yaml", "-gpu", "1", "-no-autostart"});
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
  wchar_t line[RESTART_MAX_CMD_LINE];
  DWORD size = RESTART_MAX_CMD_LINE;
  DWORD flags = 0;
  HRESULT hr = GetApplicationRestartSettings(GetCurrentProcess(), line, &size, &flags);
  // Wine accepts the registration but keeps nothing to read back.
  if (hr == E_NOTIMPL) GTEST_SKIP() << "the system does not give the registration back";
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(NarrowUTF16(line), "-config \"C:\\Users\\Ann Lee\\config.yaml\" -gpu 1 -no-autostart");
  // Restarted by Restart Manager only: not after a crash, a hang or a reboot.
  EXPECT_EQ(flags, static_cast<DWORD>(RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT));
}

TEST(RestartRegistration, ALineTooLongForTheSystemIsRefusedWithTheReason) {
  testing::LogCapture logs;
  registerRestart({"-config", "C:\\" + std::string(RESTART_MAX_CMD_LINE, 'x') + "\\config.yaml"});
  EXPECT_TRUE(logs.Contains("restart registration: the command line is")) << logs.Text();
}

}  // namespace
}  // namespace zent::worker
