#include <malloc.h>

#include "base/memory.h"

namespace zent {

namespace {

// glibc's own starting value: a block this large or larger is mapped on its
// own. Setting it keeps it there (left alone, it rises to the largest block
// freed so far).
constexpr int kMappedBlock = 128 * 1024;

}  // namespace

void KeepHeapCompact() {
  (void)::mallopt(M_ARENA_MAX, 1);
  (void)::mallopt(M_MMAP_THRESHOLD, kMappedBlock);
}

// The trim gives back the pages of the free chunks inside the heap, not only
// its free end.
void ReturnFreedMemory() { (void)::malloc_trim(0); }

}  // namespace zent
