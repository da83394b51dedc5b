// The command line: NUL-separated arguments through the Go-style flag
// parser. What it accepts, written back as flags, parses to the same options.
#include <string>
#include <vector>

#include "boot/boot.h"
#include "fuzz/fuzz.h"

using namespace zent;

namespace {

bool sameOptions(const boot::Options& a, const boot::Options& b) {
  return a.ConfigPath == b.ConfigPath && a.ConfigSet == b.ConfigSet && a.Server == b.Server &&
         a.ServerSet == b.ServerSet && a.KeyPath == b.KeyPath && a.KeySet == b.KeySet &&
         a.NoAutostart == b.NoAutostart && a.FromAutostart == b.FromAutostart;
}

bool asksForHelp(std::string_view arg) {
  while (!arg.empty() && arg.front() == '-') arg.remove_prefix(1);
  arg = arg.substr(0, arg.find('='));
  return arg == "h" || arg == "help";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view text = fuzz::Text(data, size);
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A help request prints the usage text; that path is a fixed write.
  for (const auto& a : args) {
    if (asksForHelp(a)) return 0;
  }
  auto opt = boot::Parse(args);
  if (!opt) return 0;
  std::vector<std::string> again;
  if (opt->ConfigSet) again.push_back("-config=" + opt->ConfigPath);
  if (opt->ServerSet) again.push_back("-server=" + opt->Server);
  if (opt->KeySet) again.push_back("-key=" + opt->KeyPath);
  if (opt->NoAutostart) again.push_back("-no-autostart");
  if (opt->FromAutostart) again.push_back("-autostart");
  auto reparsed = boot::Parse(again);
  ZENT_FUZZ_CHECK(reparsed && sameOptions(*opt, *reparsed));
  return 0;
}
