// The miner package's start script rewritten into the launcher: whatever
// script, worker name and pool come in, a launcher that is produced holds
// neither the placeholder wallet nor a line that would wait for a key.
// Input: worker name NUL pool NUL script.
#include <algorithm>
#include <string>

#include "base/text.h"
#include "fuzz/fuzz.h"
#include "mining/internal.h"

using namespace zent;

namespace {

constexpr std::string_view kWallet = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// A line that pauses: split at line feeds, a trailing carriage return
// dropped, blanks trimmed, in lower case "pause" alone or followed by a
// blank or a redirection.
bool pauses(std::string_view text) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string lower = ToLowerASCII(TrimSpace(line));
    if (lower == "pause" || lower.starts_with("pause ") || lower.starts_with("pause>")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  size_t a = std::min(text.find('\0'), text.size());
  size_t b = a < text.size() ? std::min(text.find('\0', a + 1), text.size()) : text.size();
  std::string_view worker = text.substr(0, a);
  std::string_view pool = a < text.size() ? text.substr(a + 1, b - a - 1) : std::string_view();
  std::string_view script = b < text.size() ? text.substr(b + 1) : std::string_view();
  auto out = mining::RewriteLauncher(script, kWallet, worker, pool);
  if (!out) return 0;
  ZENT_FUZZ_CHECK(out->find(mining::kWalletPlaceholder) == std::string::npos);
  ZENT_FUZZ_CHECK(!pauses(*out));
  ZENT_FUZZ_CHECK(out->find(kWallet) != std::string::npos);
  return 0;
}
