#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/support.h"

namespace zent::autostart {
namespace {

using testing::LogCapture;

TEST(Command, Table) {
  struct Case {
    std::string exe, want;
  };
  const Case cases[] = {
      {"C:\\Tools\\worker.exe", "C:\\Tools\\worker.exe -autostart"},
      {"C:\\Program Files\\ZENT\\worker.exe", "\"C:\\Program Files\\ZENT\\worker.exe\" -autostart"},
      {"\"C:\\Program Files\\ZENT\\worker.exe\"", "\"C:\\Program Files\\ZENT\\worker.exe\" -autostart"},
      {"  C:\\Tools\\worker.exe\t", "C:\\Tools\\worker.exe -autostart"},
      {"/opt/zent\tworker/bin", "\"/opt/zent\tworker/bin\" -autostart"},
      {"/opt/we\"ird/worker", "\"/opt/we\"ird/worker\" -autostart"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(Command(c.exe), c.want);
  }
}

TEST(SameCommand, Table) {
  struct Case {
    std::string got, want;
    bool same;
  };
  const Case cases[] = {
      {"C:\\Tools\\worker.exe -autostart", "C:\\Tools\\worker.exe -autostart", true},
      {"c:\\tools\\WORKER.EXE -AUTOSTART", "C:\\Tools\\worker.exe -autostart", true},
      {"\"C:\\Tools\\worker.exe -autostart\"", "C:\\Tools\\worker.exe -autostart", true},
      {"  C:\\Tools\\worker.exe -autostart  ", "C:\\Tools\\worker.exe -autostart", true},
      {"C:\\Users\\JOSÉ\\w.exe -autostart", "C:\\Users\\josé\\w.exe -autostart", true},
      {"D:\\Old\\worker.exe -autostart", "C:\\Tools\\worker.exe -autostart", false},
      {"C:\\Tools\\worker.exe", "C:\\Tools\\worker.exe -autostart", false},
      {"", "", false},
      {"  ", "x", false},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.got + " | " + c.want);
    EXPECT_EQ(detail::sameCommand(c.got, c.want), c.same);
  }
}

TEST(SplitCommand, InvertsCommand) {
  for (const char* exe : {"/usr/local/bin/zent-gpu-worker", "/home/ann/My Apps/zent worker", "/opt/we\"ird/w",
                          "/opt/a\" b/w", "C:\\Program Files\\ZENT\\worker.exe", "/opt/tab\there"}) {
    SCOPED_TRACE(exe);
    std::string command = Command(exe);
    auto argv = detail::splitCommand(command);
    EXPECT_EQ(argv, (std::vector<std::string>{exe, "-autostart"}));
    EXPECT_EQ(detail::joinCommand(argv), command);
  }
  EXPECT_EQ(detail::splitCommand("  prog  a   b "), (std::vector<std::string>{"prog", "a", "b"}));
  EXPECT_EQ(detail::splitCommand("\"unclosed prog"), (std::vector<std::string>{"unclosed prog"}));
  EXPECT_TRUE(detail::splitCommand(" ").empty());
}

TEST(ExecValue, DesktopEntryQuoting) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{"/usr/bin/zent-gpu-worker", "-autostart"}, "/usr/bin/zent-gpu-worker -autostart"},
      {{"/home/ann/My Apps/w", "-autostart"}, "\"/home/ann/My Apps/w\" -autostart"},
      // Inside quotes " ` $ \ take a backslash; then the string escapes
      // double every backslash.
      {{"/opt/a\"b$c`d\\e/w"}, "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/w\""},
      {{"/opt/100%/w"}, "/opt/100%%/w"},
      {{"/opt/it's (new)/w"}, "\"/opt/it's (new)/w\""},
      {{"/opt/line\nbreak/w"}, "\"/opt/line\\nbreak/w\""},
      {{"/opt/tab\there"}, "\"/opt/tab\\there\""},
      {{"/opt/a;b|c&d<e>f~g*h?i#j"}, "\"/opt/a;b|c&d<e>f~g*h?i#j\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::execValue(c.argv), c.want);
    EXPECT_EQ(detail::parseExec(c.want), c.argv);
  }
}

TEST(ParseExec, OtherWritersAndFaults) {
  // The quoting's backslashes left unescaped, as many files have them.
  EXPECT_EQ(detail::parseExec("\"/opt/a\\\"b\" -x"), (std::vector<std::string>{"/opt/a\"b", "-x"}));
  EXPECT_EQ(detail::parseExec("prog\\s--flag   %%u  "), (std::vector<std::string>{"prog", "--flag", "%u"}));
  EXPECT_EQ(detail::parseExec("\"a\\sb\""), (std::vector<std::string>{"a b"}));
  EXPECT_EQ(detail::parseExec(""), std::vector<std::string>{});
  EXPECT_EQ(detail::parseExec("\"unclosed"), std::nullopt);
  EXPECT_EQ(detail::parseExec("\"half\"quoted"), std::nullopt);
  EXPECT_EQ(detail::parseExec("bare\"quote"), std::nullopt);
}

// A store in memory, with an error to return per operation.
class memStore final : public Store {
 public:
  std::map<std::string, std::string, std::less<>> values;
  Error getErr, setErr, deleteErr;

  Result<std::optional<std::string>> Get(std::string_view name) override {
    if (getErr) return Fail(getErr);
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  Error Set(std::string_view name, std::string_view command) override {
    if (!setErr) values[std::string(name)] = command;
    return setErr;
  }
  Error Delete(std::string_view name) override {
    if (deleteErr) return deleteErr;
    values.erase(std::string(name));
    return {};
  }
  // Names the system's own switch holds back.
  std::set<std::string, std::less<>> switchedOff;
  Result<bool> SwitchedOff(std::string_view name) override { return switchedOff.contains(name); }
  Error ClearSwitchedOff(std::string_view name) override {
    switchedOff.erase(std::string(name));
    return {};
  }
};

TEST(Store, RoundTrip) {
  memStore s;
  const std::string exe = "C:\\Program Files\\ZENT\\worker.exe";
  EXPECT_EQ(EnabledStore(&s, exe), false);

  ASSERT_FALSE(EnableStore(&s, exe));
  EXPECT_EQ(s.values.at("ZENT GPU Worker"), "\"C:\\Program Files\\ZENT\\worker.exe\" -autostart");
  EXPECT_EQ(EnabledStore(&s, exe), true);
  // Another copy of the program elsewhere does not count as on...
  EXPECT_EQ(EnabledStore(&s, "D:\\Other\\worker.exe"), false);
  // ...and switching it on replaces the stale command.
  ASSERT_FALSE(EnableStore(&s, "D:\\Other\\worker.exe"));
  EXPECT_EQ(s.values.at("ZENT GPU Worker"), "D:\\Other\\worker.exe -autostart");
  EXPECT_EQ(EnabledStore(&s, "D:\\Other\\worker.exe"), true);

  ASSERT_FALSE(DisableStore(&s));
  EXPECT_TRUE(s.values.empty());
  EXPECT_EQ(EnabledStore(&s, exe), false);
  EXPECT_FALSE(DisableStore(&s));
}

TEST(Store, Errors) {
  EXPECT_EQ(EnableStore(nullptr, "x").Message(), "autostart store is nil");
  EXPECT_EQ(EnabledStore(nullptr, "x").error().Message(), "autostart store is nil");
  EXPECT_EQ(DisableStore(nullptr).Message(), "autostart store is nil");

  memStore s;
  EXPECT_EQ(EnableStore(&s, "  ").Message(), "executable path is empty");
  EXPECT_TRUE(s.values.empty());

  const Error denied = Error::New("access denied");
  s.getErr = s.setErr = s.deleteErr = denied;
  EXPECT_TRUE(EnableStore(&s, "w").Is(denied));
  EXPECT_TRUE(EnabledStore(&s, "w").error().Is(denied));
  EXPECT_TRUE(DisableStore(&s).Is(denied));
}

TEST(Sync, LogsAndReportsWhatTheStoreHolds) {
  const std::string on = "Sign-in autostart is on / 已設定開機自動啟動";
  const std::string off = "Sign-in autostart is off / 已關閉開機自動啟動";
  auto exe = [] { return Result<std::string>("C:\\Tools\\worker.exe"); };
  memStore s;
  {
    LogCapture logs;
    EXPECT_TRUE(detail::sync(&s, exe, true));
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{on});
  }
  {
    LogCapture logs;
    EXPECT_FALSE(detail::sync(&s, exe, false));
    EXPECT_FALSE(detail::sync(&s, exe, false));  // nothing to delete: still fine
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{off, off}));
  }
  {
    SCOPED_TRACE("empty program path");
    LogCapture logs;
    EXPECT_FALSE(detail::sync(&s, [] { return Result<std::string>(""); }, true));
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"could not set sign-in autostart: executable path is empty / "
                                                     "開機自動啟動設定失敗：executable path is empty"});
  }
  {
    SCOPED_TRACE("a failed change reports off even when the store holds the command");
    ASSERT_TRUE(detail::sync(&s, exe, true));
    s.deleteErr = Error::New("access denied");
    LogCapture logs;
    EXPECT_FALSE(detail::sync(&s, exe, false));
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"could not set sign-in autostart: access denied / "
                                                     "開機自動啟動設定失敗：access denied"});
    EXPECT_EQ(s.values.size(), 1u);
  }
  {
    SCOPED_TRACE("written but not readable back");
    memStore unreadable;
    unreadable.getErr = Error::New("read failed");
    LogCapture logs;
    EXPECT_FALSE(detail::sync(&unreadable, exe, true));
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{on});
  }
  {
    SCOPED_TRACE("the program's path cannot be found");
    LogCapture logs;
    EXPECT_FALSE(detail::sync(&s, [] { return Result<std::string>(Fail(Error::New("no /proc"))); }, true));
    EXPECT_EQ(logs.Lines(),
              std::vector<std::string>{"could not set sign-in autostart: no /proc / 開機自動啟動設定失敗：no /proc"});
  }
}

// The owner turned the worker off in Windows' own startup settings: the
// setting at start-up leaves that be and says so; the tray's switch lifts
// it, for the worker's own entry alone.
TEST(Sync, WindowsOwnSwitchWinsUntilTheOwnerTurnsAutostartOn) {
  auto exe = [] { return Result<std::string>("C:\\Tools\\worker.exe"); };
  memStore s;
  s.switchedOff = {"ZENT GPU Worker", "Other App"};
  {
    LogCapture logs;
    EXPECT_FALSE(detail::sync(&s, exe, true, Asker::Settings));
    EXPECT_EQ(s.values.at("ZENT GPU Worker"), "C:\\Tools\\worker.exe -autostart");
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                                "Sign-in autostart is turned off in Windows' startup apps settings; the tray menu's "
                                "switch turns it on again / 開機自動啟動已在 Windows 的啟動應用程式設定中關閉；可用選單中的開關重新開啟"});
  }
  EXPECT_EQ(EnabledStore(&s, "C:\\Tools\\worker.exe"), false);
  LogCapture logs;
  EXPECT_TRUE(detail::sync(&s, exe, true, Asker::Owner));
  EXPECT_EQ(s.switchedOff, (std::set<std::string, std::less<>>{"Other App"}));
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"Sign-in autostart is on / 已設定開機自動啟動"});
}

// The bytes Task Manager and Settings keep per startup entry.
TEST(SwitchedOffMark, Table) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string value;
    bool off;
  } cases[] = {
      {"enabled", "\x02\0\0\0\0\0\0\0\0\0\0\0"s, false},
      {"enabled, other form", "\x06\0\0\0\0\0\0\0\0\0\0\0"s, false},
      {"disabled with its time", "\x03\0\0\0\x10\x32\x5a\x8b\x41\x7b\xda\x01"s, true},
      {"disabled, other form", "\x07\0\0\0\0\0\0\0\0\0\0\0"s, true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::switchedOffMark(c.value), c.off);
  }
}

// Started by a service manager, the worker removes its own entry whatever
// the wish, so that a desktop sign-in does not start a second copy.
TEST(LeaveToServiceManager, RemovesTheEntryAndSaysWhy) {
  memStore s;
  ASSERT_FALSE(EnableStore(&s, "/usr/bin/zent-gpu-worker"));
  {
    LogCapture logs;
    EXPECT_FALSE(detail::leaveToServiceManager(&s));
    EXPECT_TRUE(s.values.empty());
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                                "Started by systemd: starting at sign-in is left to the service, and the worker's own "
                                "sign-in entry is removed / 由 systemd 啟動：登入時是否啟動交給服務決定，已移除本程式自己的登入啟動項目"});
  }
  ASSERT_FALSE(EnableStore(&s, "/usr/bin/zent-gpu-worker"));
  s.deleteErr = Error::New("read-only file system");
  LogCapture logs;
  EXPECT_FALSE(detail::leaveToServiceManager(&s));
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"could not set sign-in autostart: read-only file system / "
                                                   "開機自動啟動設定失敗：read-only file system"});
}

}  // namespace
}  // namespace zent::autostart
