// The XDG autostart entry on a real file system, checked by the freedesktop
// validator where it is installed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "autostart/autostart.h"
#include "support/support.h"

namespace zent::autostart {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

class DesktopEntry : public ::testing::Test {
 protected:
  fs::path entry() const { return home_.path() / "xdg" / "autostart" / "zent-gpu-worker.desktop"; }

  // desktop-file-validate's verdict, empty when the file passes.
  static std::string validate(const fs::path& p) {
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return "";
    TempDir out;
    std::string cmd = "desktop-file-validate '" + p.string() + "' >'" + (out / "log").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string log = ReadFile(out / "log");
    return rc == 0 && log.empty() ? "" : "rc " + std::to_string(rc) + ": " + log;
  }

  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path().string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (home_.path() / "xdg").string()};
  // Tests run from a systemd unit would otherwise take the service's road.
  ScopedEnv invocation_{"INVOCATION_ID", std::nullopt};
};

TEST_F(DesktopEntry, WrittenAsAValidEntry) {
  const std::string exe = "/opt/zent/bin/zent-gpu-worker";
  ASSERT_FALSE(EnableExe(exe));
  EXPECT_EQ(ReadFile(entry()),
            "[Desktop Entry]\nType=Application\nName=ZENT GPU Worker\nExec=/opt/zent/bin/zent-gpu-worker -autostart\n");
  EXPECT_EQ(validate(entry()), "");
  EXPECT_EQ(EnabledExe(exe), true);
  // The directories made for it are the user's alone; no temporary file is left.
  struct stat st {};
  ASSERT_EQ(::stat(entry().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DesktopEntry, AwkwardPathsSurviveTheRoundTrip) {
  for (const char* exe : {"/home/ann/My Apps/zent worker", "/opt/we\"ird/$HOME/`w`", "/opt/100%/back\\slash/w",
                          "/opt/it's (new); rm -rf ~/w", "/opt/tab\there/w"}) {
    SCOPED_TRACE(exe);
    ASSERT_FALSE(EnableExe(exe));
    EXPECT_EQ(validate(entry()), "");
    EXPECT_EQ(EnabledExe(exe), true);
    auto stored = SystemStore().Get(kValueName);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, Command(exe));
  }
  // A program name with "=" cannot be written into an entry.
  Error err = EnableExe("/opt/a=b/w");
  EXPECT_NE(err.Message().find("contains \"=\""), std::string::npos) << err.Message();
}

TEST_F(DesktopEntry, StaleHiddenAndForeignEntries) {
  const std::string exe = "/opt/zent/bin/zent-gpu-worker";
  struct Case {
    const char* name;
    std::string content;
    bool enabled;
  };
  const Case cases[] = {
      {"another copy of the program", "[Desktop Entry]\nType=Application\nExec=/old/place/zent-gpu-worker -autostart\n",
       false},
      {"written by hand, blanks around =",
       "# mine\n[Desktop Entry]\nName = ZENT GPU Worker\nExec = \"/opt/zent/bin/zent-gpu-worker\" -autostart\n", true},
      {"hidden", "[Desktop Entry]\nExec=/opt/zent/bin/zent-gpu-worker -autostart\nHidden=true\n", false},
      {"switched off in the session's settings",
       "[Desktop Entry]\nExec=/opt/zent/bin/zent-gpu-worker -autostart\nX-GNOME-Autostart-enabled=false\n", false},
      {"Exec in another group only",
       "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=/opt/zent/bin/zent-gpu-worker -autostart\n", false},
      {"Exec that does not read", "[Desktop Entry]\nExec=\"/opt/zent/bin/zent-gpu-worker -autostart\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(entry(), c.content);
    EXPECT_EQ(EnabledExe(exe), c.enabled);
    ASSERT_FALSE(EnableExe(exe));
    EXPECT_EQ(EnabledExe(exe), true);
    EXPECT_EQ(ReadFile(entry()).find("Hidden"), std::string::npos);
  }
}

TEST_F(DesktopEntry, DisableRemovesTheEntry) {
  EXPECT_FALSE(DisableExe());  // nothing there
  ASSERT_FALSE(EnableExe("/opt/w"));
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_FALSE(DisableExe());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(EnabledExe("/opt/w"), false);
}

TEST(XDGConfigHome, WhereTheEntryGoes) {
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path().string());
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    fs::path dir;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", (home.path() / "cfg").string(), home.path() / "cfg" / "autostart"},
      {"unset", std::nullopt, home.path() / ".config" / "autostart"},
      {"empty", "", home.path() / ".config" / "autostart"},
      {"relative paths are ignored", "relative/cfg", home.path() / ".config" / "autostart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ASSERT_FALSE(EnableExe("/opt/w"));
    EXPECT_TRUE(fs::exists(c.dir / "zent-gpu-worker.desktop"));
    ASSERT_FALSE(DisableExe());
    EXPECT_FALSE(fs::exists(c.dir / "zent-gpu-worker.desktop"));
  }
  ScopedEnv noHome("HOME", std::nullopt);
  ScopedEnv noXDG("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_TRUE(EnableExe("/opt/w"));
  EXPECT_FALSE(EnabledExe("/opt/w").has_value());
}

TEST_F(DesktopEntry, UnwritableDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::create_directories(entry().parent_path());
  fs::permissions(entry().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture logs;
  EXPECT_FALSE(Sync(true));
  EXPECT_TRUE(logs.Contains("could not set sign-in autostart: open "));
}

TEST_F(DesktopEntry, SyncWithThisProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));

  LogCapture logs;
  EXPECT_TRUE(Sync(true));
  EXPECT_EQ(Enabled(), true);
  EXPECT_NE(ReadFile(entry()).find("Exec=" + *exe + " -autostart\n"), std::string::npos);
  EXPECT_FALSE(Sync(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"Sign-in autostart is on / 已設定開機自動啟動",
                                                    "Sign-in autostart is off / 已關閉開機自動啟動"}));
}

// systemd's user service starts the worker at sign-in itself: an entry left
// from an earlier start by hand is removed, and none is written.
TEST_F(DesktopEntry, UnderSystemdTheEntryIsRemovedNotWritten) {
  ASSERT_FALSE(EnableExe("/usr/bin/zent-gpu-worker"));
  struct Case {
    const char* name;
    std::optional<std::string> invocation;
    bool entryAfter;
  } cases[] = {
      {"started by systemd", "0b6fd4e3c1a54c7b9b8f1f6e2d7c3a10", false},
      {"a blank INVOCATION_ID is no service manager", "", true},
      {"started by hand", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv invocation("INVOCATION_ID", c.invocation);
    EXPECT_EQ(StartedByServiceManager(), !c.entryAfter);
    EXPECT_EQ(Sync(true), c.entryAfter);
    EXPECT_EQ(fs::exists(entry()), c.entryAfter);
  }
}

// `make uninstall` after `make run`: the entry that starts this build's
// worker goes with the files its first start wrote beside it; an entry for
// another copy and the key stay.
TEST_F(DesktopEntry, UninstallRemovesWhatASourceInstallWrote) {
  const fs::path build = home_.path() / "src dir" / "build";
  const fs::path key = home_.path() / "xdg" / "ZENT" / "gpu-share" / "worker.key";
  auto uninstall = [&] {
    TempDir out;
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home_.path().string() + "' XDG_CONFIG_HOME='" +
                      (home_.path() / "xdg").string() + "' bash '" +
                      (testing::SourceDir() / "scripts" / "uninstall.sh").string() + "' '" + build.string() +
                      "' >'" + (out / "log").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    return std::pair{rc, ReadFile(out / "log")};
  };
  for (const char* f : {"config.yaml", "timeshare.log", "logs/worker.log", "work/fah/config.xml"}) {
    WriteFile(build / f, "x");
  }
  WriteFile(key, std::string(64, '1') + "\n");

  ASSERT_FALSE(EnableExe("/opt/other copy/zent-gpu-worker"));
  auto [rc, log] = uninstall();
  EXPECT_EQ(rc, 0) << log;
  EXPECT_TRUE(fs::exists(entry())) << log;
  EXPECT_NE(log.find("it starts /opt/other copy/zent-gpu-worker"), std::string::npos) << log;

  ASSERT_FALSE(EnableExe((build / "zent-gpu-worker").string()));
  std::tie(rc, log) = uninstall();
  EXPECT_EQ(rc, 0) << log;
  EXPECT_FALSE(fs::exists(entry())) << log;
  for (const char* f : {"config.yaml", "timeshare.log", "logs", "work"}) EXPECT_FALSE(fs::exists(build / f)) << f;
  EXPECT_TRUE(fs::exists(key));
  EXPECT_NE(log.find("kept " + key.string()), std::string::npos) << log;
}

}  // namespace
}  // namespace zent::autostart
