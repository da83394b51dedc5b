#include "minerproc/minerproc.h"

#include "base/text.h"

namespace zent::minerproc {

bool AnyProcessNamed(std::string_view name) {
  std::string want = ToLowerASCII(name);
  std::string wantExe = want.ends_with(".exe") ? want : want + ".exe";
  auto names = process::ProcessNames();
  if (!names) return false;
  for (const std::string& n : *names) {
    std::string lower = ToLowerASCII(n);
    if (lower == want || lower == wantExe) return true;
  }
  return false;
}

}  // namespace zent::minerproc
