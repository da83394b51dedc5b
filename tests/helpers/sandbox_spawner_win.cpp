// A paid job's program for the Windows hold's test: started as llama-cli
// (-m model -p prompt ...), it reads its prompt as what to do and prints
// one line as the job's result.
//
//   linger        starts a copy of itself that waits for ever, prints
//                 "linger: <its process id>" and ends
//   hold-output   the same, the copy holding this program's standard
//                 output and error, so that they reach their end only when
//                 the copy has ended too
//   fanout <n>    starts n waiting copies of itself, prints
//                 "fanout: <how many started>" and a line with the process
//                 id of each, and ends
//
// A copy started with the single argument "--wait" waits for ever.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A waiting copy of this program; its process id, or 0 when none started.
// Unless it is to hold this program's output, it gets none of it.
DWORD startWaiting(bool holdOutput = false) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --wait";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  if (holdOutput) {
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.hStdOutput, si.hStdError}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, holdOutput, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--wait") Sleep(INFINITE);
  if (args.size() < 4 || args[2] != "-p") {
    std::fprintf(stderr, "error: unexpected arguments\n");
    return 2;
  }
  const std::string& prompt = args[3];
  if (prompt == "linger" || prompt == "hold-output") {
    std::printf("%s: %lu\n", prompt.c_str(), static_cast<unsigned long>(startWaiting(prompt == "hold-output")));
    return 0;
  }
  if (prompt.rfind("fanout ", 0) == 0) {
    int want = std::atoi(prompt.c_str() + 7);
    std::vector<DWORD> started;
    for (int i = 0; i < want; ++i) {
      if (DWORD pid = startWaiting()) started.push_back(pid);
    }
    std::printf("fanout: %d\n", static_cast<int>(started.size()));
    for (DWORD pid : started) std::printf("%lu\n", static_cast<unsigned long>(pid));
    return 0;
  }
  std::fprintf(stderr, "error: unknown prompt %s\n", prompt.c_str());
  return 2;
}
