// A llama-cli stand-in for the Windows worker's end-to-end test (llama.cpp
// is not packaged here). Checks the arguments the executor passes, fails like
// llama-cli when the model file is missing, records each call in "calls"
// beside itself, prints a fixed answer on standard output and llama.cpp's
// timing report on standard error. A prompt with "hang" in it starts a
// second copy of itself and both wait for ever (the tests stop the worker
// meanwhile and look for survivors); each writes "hanging" to "calls".
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path dir = std::filesystem::path(std::wstring(self, n)).parent_path();
  if (args.size() == 1 && args[0] == "--hang") {
    std::ofstream(dir / "calls", std::ios::app) << "hanging\n";
    Sleep(INFINITE);
  }
  std::ofstream(dir / "calls", std::ios::app) << "call\n";
  if (args.size() != 11 || args[0] != "-m" || args[2] != "-p" || args[4] != "--seed" || args[6] != "--temp" ||
      args[7] != "0" || args[8] != "-n" || args[10] != "--no-display-prompt") {
    std::fprintf(stderr, "error: unexpected arguments\n");
    return 2;
  }
  std::error_code ec;
  if (std::filesystem::file_size(args[1], ec) == 0 || ec) {
    std::fprintf(stderr, "llama_model_load: error loading model: failed to open %s\n", args[1].c_str());
    return 1;
  }
  if (args[3].find("hang") != std::string::npos) {
    std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --hang";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) return 3;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::ofstream(dir / "calls", std::ios::app) << "hanging\n";
    Sleep(INFINITE);
  }
  std::fputs("Paris is the capital of France.\n", stdout);
  std::fputs("main: build = 4600 (stand-in)\n"
             "llama_perf_context_print:        load time =     812.27 ms\n"
             "llama_perf_context_print: prompt eval time =      95.12 ms /     5 tokens (   19.02 ms per token,    "
             "52.56 tokens per second)\n"
             "llama_perf_context_print:        eval time =    1234.56 ms /    31 runs   (   39.82 ms per token,    "
             "25.11 tokens per second)\n"
             "llama_perf_context_print:       total time =    1365.01 ms /    36 tokens\n",
             stderr);
  return 0;
}
