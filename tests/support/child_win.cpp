#include <windows.h>

#include "base/utf16.h"
#include "support/child_os.h"

namespace zent::testing {

struct TestProgram::Os {
  PROCESS_INFORMATION pi{};
  HANDLE in = nullptr;   // its standard input, our end
  HANDLE out = nullptr;  // its standard output, our end
  ~Os() {
    if (in) CloseHandle(in);
    if (out) CloseHandle(out);
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
  }
};

void TestProgram::OsDelete::operator()(Os* os) const { delete os; }

namespace detail {

namespace {

// The test's arguments are paths and plain words: quoting each in double
// quotes is enough.
std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    line += L'"' + WidenUTF8(a).value_or(L"") + L'"';
  }
  return line;
}

}  // namespace

TestProgram::OsPtr StartProgram(const std::vector<std::string>& args,
                                                  const ErrorTo& err) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  if (!CreatePipe(&in_read, &in_write, &sa, 0)) return nullptr;
  if (!CreatePipe(&out_read, &out_write, &sa, 0)) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    return nullptr;
  }
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE err_file = nullptr;
  if (err.kind == ErrorTo::Stdout) si.hStdError = out_write;
  if (err.kind == ErrorTo::File) {
    err_file = CreateFileW(WidenUTF8(err.path).value_or(L"").c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err_file != INVALID_HANDLE_VALUE) si.hStdError = err_file;
  }
  TestProgram::OsPtr os(new TestProgram::Os);
  std::wstring line = commandLine(args);
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                           &os->pi);
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (err_file && err_file != INVALID_HANDLE_VALUE) CloseHandle(err_file);
  os->in = in_write;
  os->out = out_read;
  if (!ok) return nullptr;
  return os;
}

int ProgramPid(const TestProgram::Os& os) { return static_cast<int>(os.pi.dwProcessId); }

long ReadOutput(TestProgram::Os& os, char* buf, unsigned long size) {
  DWORD n = 0;
  if (!ReadFile(os.out, buf, size, &n, nullptr)) return 0;
  return static_cast<long>(n);
}

void WriteInput(TestProgram::Os& os, const std::string& bytes) {
  DWORD n = 0;
  if (os.in) WriteFile(os.in, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}

void CloseInput(TestProgram::Os& os) {
  if (os.in) CloseHandle(os.in);
  os.in = nullptr;
}

int WaitProgram(TestProgram::Os& os) {
  WaitForSingleObject(os.pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(os.pi.hProcess, &code);
  return static_cast<int>(code);
}

void KillProgram(TestProgram::Os& os) { TerminateProcess(os.pi.hProcess, 1); }

std::string ExeSuffix() { return ".exe"; }

}  // namespace detail
}  // namespace zent::testing
