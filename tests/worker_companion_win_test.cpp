// zent-gpu-worker.com, the console companion, as cmd.exe uses it: the
// worker's one-shot commands print to the standard handles the companion
// was given, and the companion ends with the worker's exit code.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/utf16.h"
#include "base/version.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  DWORD code = 0xFFFFFFFF;
  std::string out, err;
};

HANDLE inheritableFile(const fs::path& p) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(p.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
}

// Runs the companion with `args` (one command line), its standard output
// and error in files of `dir`, as a redirection in cmd would give them.
Outcome runCompanion(const fs::path& dir, const std::wstring& args) {
  const char* build = std::getenv("ZENT_BUILD_DIR");
  Outcome o;
  if (build == nullptr) return o;
  const fs::path companion = fs::path(build) / "zent-gpu-worker.com";
  HANDLE out = inheritableFile(dir / "out.txt");
  HANDLE err = inheritableFile(dir / "err.txt");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  std::wstring line = L"\"" + companion.wstring() + L"\" " + args;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(companion.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, 120000);
    GetExitCodeProcess(pi.hProcess, &o.code);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  o.out = zent::testing::ReadFile(dir / "out.txt");
  o.err = zent::testing::ReadFile(dir / "err.txt");
  return o;
}

TEST(ConsoleCompanion, RunsTheWorkersCommandsWithTheirExitCodes) {
  zent::testing::TempDir dir;
  struct Case {
    const char* name;
    std::wstring args;
    DWORD code;
    std::string inOut, inErr;
  } cases[] = {
      {"the version", L"-version", 0, "zent-gpu-worker " + std::string(zent::kVersion) + "\n", ""},
      {"help on standard error", L"--help", 0, "", "-list-gpus"},
      // No worker runs in this prefix.
      {"the status of no worker", L"-status", 3, "", ""},
      {"a retry nobody takes", L"-retry", 3, "", "no running worker took the retry"},
      {"a flag the worker does not have", L"-no-such-flag", 1, "", "flag provided but not defined: -no-such-flag"},
      {"a quoted argument stays one", L"-version \"stray word\"", 2, "", "unexpected argument \"stray word\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runCompanion(dir.path(), c.args);
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    if (!c.inOut.empty()) EXPECT_NE(o.out.find(c.inOut), std::string::npos) << o.out;
    if (!c.inErr.empty()) EXPECT_NE(o.err.find(c.inErr), std::string::npos) << o.err;
  }
}

}  // namespace
