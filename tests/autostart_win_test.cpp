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

// Task Manager's and Settings' switch for each Run value.
constexpr wchar_t kApproved[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr wchar_t kOther[] = L"Other App";

// Marks a Run value turned off, as Task Manager does: 3, then the time.
void switchOff(const wchar_t* name) {
  const BYTE off[12] = {3, 0, 0, 0, 0x10, 0x32, 0x5a, 0x8b, 0x41, 0x7b, 0xda, 0x01};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kApproved, name, REG_BINARY, off, sizeof off), ERROR_SUCCESS);
}

bool approvalPresent(const wchar_t* name) {
  return RegGetValueW(HKEY_CURRENT_USER, kApproved, name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

class RunKey : public ::testing::Test {
 protected:
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRun, kValue);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kApproved, kValue);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kApproved, kOther);
  }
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

// Turned off in Task Manager: the worker's value is still there, but
// Windows will not run it. The setting at start-up leaves that be; the
// owner's switch in the tray lifts the mark, and only the worker's own.
TEST_F(RunKey, WindowsOwnSwitchIsRead) {
  testing::LogCapture logs;
  ASSERT_TRUE(Sync(true));
  switchOff(kValue);
  switchOff(kOther);
  EXPECT_EQ(Enabled(), false);
  EXPECT_FALSE(Sync(true));
  EXPECT_TRUE(approvalPresent(kValue));
  EXPECT_TRUE(Switch(true));
  EXPECT_EQ(Enabled(), true);
  EXPECT_FALSE(approvalPresent(kValue));
  EXPECT_TRUE(approvalPresent(kOther));
}

}  // namespace
}  // namespace zent::autostart
