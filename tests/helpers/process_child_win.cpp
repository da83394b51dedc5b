// A child program for the Windows tests of modules process and procjob.
//
//   args ...        each argument as the C runtime parsed it, then each as
//                   CommandLineToArgvW parses the raw command line, every
//                   one UTF-8 and NUL-terminated, the two lists separated by
//                   a line feed
//   env NAME        the variable's value
//   cwd             the working directory
//   out N           N bytes of 'x' on standard output, "err" on standard error
//   exit N          exits with N
//   sleep           waits forever
//   tree FILE       starts "sleep" as its own child, writes that child's pid
//                   to FILE, then waits forever
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/utf16.h"
#include "process/process.h"

// The C runtime's own parse of the command line into wide arguments (a
// program with wmain would need a linker switch of its own).
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, int* startinfo);

namespace {

void put(HANDLE h, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void out(const std::string& s) { put(::GetStdHandle(STD_OUTPUT_HANDLE), s); }

std::wstring self() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

}  // namespace

int main() {
  int argc = 0, startinfo = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  if (__wgetmainargs(&argc, &argv, &env, 0, &startinfo) < 0) return 2;
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::wstring& mode = args[0];
  if (mode == L"args") {
    for (size_t i = 1; i < args.size(); ++i) out(zent::NarrowUTF16(args[i]) + '\0');
    out("\n");
    int n = 0;
    wchar_t** parsed = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    for (int i = 2; i < n; ++i) out(zent::NarrowUTF16(parsed[i]) + '\0');
    ::LocalFree(parsed);
    return 0;
  }
  if (mode == L"env" && args.size() == 2) {
    wchar_t buf[4096];
    DWORD n = ::GetEnvironmentVariableW(args[1].c_str(), buf, 4096);
    out(n == 0 ? "<unset>" : zent::NarrowUTF16(std::wstring_view(buf, n)));
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
    out(zent::NarrowUTF16(std::wstring_view(buf, n)));
    return 0;
  }
  if (mode == L"out" && args.size() == 2) {
    out(std::string(std::stoul(args[1]), 'x'));
    put(::GetStdHandle(STD_ERROR_HANDLE), "err");
    return 0;
  }
  if (mode == L"exit" && args.size() == 2) return std::stoi(args[1]);
  if (mode == L"sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"tree" && args.size() == 2) {
    zent::process::Options o;
    o.program = zent::NarrowUTF16(self());
    o.args = {"sleep"};
    auto child = zent::process::Start(o);
    if (!child) return 3;
    std::string pid = std::to_string(child->Pid());
    HANDLE f = ::CreateFileW(args[1].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    put(f, pid);
    ::CloseHandle(f);
    ::Sleep(INFINITE);
    return 0;
  }
  return 2;
}
