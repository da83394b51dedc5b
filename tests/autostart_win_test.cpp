// The Run key of HKEY_CURRENT_USER for real (in the test's Wine prefix).
#include <windows.h>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "support/support.h"

namespace zent::autostart {
namespace {

constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"ZENT GPU Worker";

// The raw value: its type and text.
std::pair<DWORD, std::wstring> rawValue() {
  DWORD type = 0;
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf;
  LONG rc = RegGetValueW(HKEY_CURRENT_USER, kRun, kValue, RRF_RT_ANY | RRF_NOEXPAND, &type, buf, &size);
  if (rc != ERROR_SUCCESS) return {REG_NONE, L""};
  return {type, buf};
}

class RunKey : public ::testing::Test {
 protected:
  void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRun, kValue); }
};

TEST_F(RunKey, RoundTrip) {
  const std::string exe = "C:\\Program Files\\ZENT\\worker.exe";
  ASSERT_FALSE(DisableExe());  // nothing there yet
  EXPECT_EQ(EnabledExe(exe), false);

  ASSERT_FALSE(EnableExe(exe));
  EXPECT_EQ(rawValue(), std::make_pair(DWORD(REG_SZ), std::wstring(L"\"C:\\Program Files\\ZENT\\worker.exe\" -autostart")));
  EXPECT_EQ(EnabledExe(exe), true);
  EXPECT_EQ(EnabledExe("c:\\program files\\zent\\WORKER.exe"), true);

  // Another copy's value counts as off and is replaced when switched on.
  EXPECT_EQ(EnabledExe("D:\\Other\\worker.exe"), false);
  ASSERT_FALSE(EnableExe("D:\\Other\\worker.exe"));
  EXPECT_EQ(rawValue().second, L"D:\\Other\\worker.exe -autostart");

  ASSERT_FALSE(DisableExe());
  EXPECT_EQ(rawValue().first, DWORD(REG_NONE));
  EXPECT_EQ(EnabledExe(exe), false);
}

TEST_F(RunKey, ValueOfAnotherTypeIsAnError) {
  DWORD v = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRun, kValue, REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
  EXPECT_FALSE(EnabledExe("C:\\w.exe").has_value());
  // Switching on overwrites it with the command.
  ASSERT_FALSE(EnableExe("C:\\w.exe"));
  EXPECT_EQ(EnabledExe("C:\\w.exe"), true);
}

TEST_F(RunKey, SyncWithThisProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->ends_with(".exe")) << *exe;

  testing::LogCapture logs;
  EXPECT_TRUE(Sync(true));
  EXPECT_EQ(Enabled(), true);
  EXPECT_FALSE(Sync(false));
  EXPECT_EQ(Enabled(), false);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"Sign-in autostart is on / 已設定開機自動啟動",
                                                    "Sign-in autostart is off / 已關閉開機自動啟動"}));
}

}  // namespace
}  // namespace zent::autostart
