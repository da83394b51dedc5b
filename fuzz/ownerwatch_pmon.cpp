// What `nvidia-smi pmon` prints, as a driver of any version (or a program
// standing in for nvidia-smi) might print it: every process read has a real
// pid, counts that are -1 or more, and a name of one trimmed line; and the
// foreign-use test takes whatever was read.
#include <cctype>
#include <set>

#include "fuzz/fuzz.h"
#include "ownerwatch/ownerwatch.h"

using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto procs = ownerwatch::ParsePmon(fuzz::Text(data, size));
  std::set<int64_t> own;
  for (const auto& p : procs) {
    ZENT_FUZZ_CHECK(p.PID > 0);
    ZENT_FUZZ_CHECK(p.SMPercent >= -1 && p.MemoryMiB >= -1);
    ZENT_FUZZ_CHECK(p.Name.find('\n') == std::string::npos);
    if (!p.Name.empty()) {
      ZENT_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(p.Name.front())));
      ZENT_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(p.Name.back())));
    }
    if (own.empty()) own.insert(p.PID);
  }
  if (auto f = ownerwatch::Foreign(procs, own, {})) ZENT_FUZZ_CHECK(!own.contains(f->PID));
  return 0;
}
