#include "base/text.h"
#include "mirror/mirror.h"

namespace zent::mirror {

Result<std::map<std::string, std::string>> ParseSums(std::string_view text) {
  std::map<std::string, std::string> sums;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;

    auto bad = [line] { return Errorf("SHA256SUMS line {}", Quote(line)); };
    auto fields = Fields(line);
    if (fields.size() != 2) return Fail(bad());
    std::string digest = ToLowerASCII(fields[0]);
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) return Fail(bad());
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);  // binary-mode marker
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return Fail(bad());
    sums.emplace(std::string(name), std::move(digest));  // the first line for a name wins
  }
  if (sums.empty()) return Fail(Error::New("SHA256SUMS is empty"));
  return sums;
}

}  // namespace zent::mirror
