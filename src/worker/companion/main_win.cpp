// zent-gpu-worker.com: the worker's console companion. The worker is a
// GUI-subsystem program (no console window at a double click or at
// sign-in), so cmd.exe and PowerShell neither wait for it nor see its exit
// code. This console program, which cmd finds before the .exe for the same
// name, starts the .exe beside it with the same arguments and the same
// standard handles, waits for it and ends with its exit code: -status,
// -version, -help, -list-gpus, -check-update and -retry print before the
// next prompt, and %ERRORLEVEL% / $LASTEXITCODE hold their codes. Started
// without a one-shot flag it is the worker itself, in front, until it stops.
#include <windows.h>

#include <string>

namespace {

// The companion's own command line without its program name, as the
// system's parser reads that name: quoted up to the next quote, else up to
// the first blank. The rest goes to the worker unchanged.
const wchar_t* argumentsAfterProgram(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

// The worker beside this program: the same path with ".exe" for ".com".
std::wstring workerPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t dot = path.find_last_of(L'.');
  size_t slash = path.find_last_of(L"\\/");
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return path + L".exe";
  return path.substr(0, dot) + L".exe";
}

// One line on standard error: UTF-16 to a console (whatever its code page),
// UTF-8 to a file or a pipe.
void say(const std::wstring& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
  WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// Ctrl+C and Ctrl+Break reach every program on the console: the worker
// stops on them and the companion waits for that, ending with the worker's
// code. Closing the console ends both.
BOOL WINAPI keepWaiting(DWORD ctrl) { return ctrl == CTRL_C_EVENT || ctrl == CTRL_BREAK_EVENT ? TRUE : FALSE; }

}  // namespace

int main() {
  std::wstring exe = workerPath();
  if (exe.empty()) {
    say(L"zent-gpu-worker.com: cannot tell its own folder / 找不到本程式所在的資料夾\n");
    return 1;
  }
  std::wstring line = L"\"" + exe + L"\"";
  if (const wchar_t* rest = argumentsAfterProgram(GetCommandLineW()); *rest != L'\0') {
    line += L' ';
    line += rest;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // A redirection into a file or a pipe reaches the worker as it is.
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  SetConsoleCtrlHandler(keepWaiting, TRUE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    say(L"zent-gpu-worker.com: cannot start " + exe + L" / 無法啟動 " + exe + L"\n");
    return 1;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
