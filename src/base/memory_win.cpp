#include <malloc.h>

#include "base/memory.h"

namespace zent {

// The process heap the C runtime allocates from keeps no arenas per thread
// and gives blocks of about a megabyte or more their own mapping, returned
// when they are freed: there is nothing to set.
void KeepHeapCompact() {}

// The C runtime's heap gives back the free regions it no longer needs.
void ReturnFreedMemory() { (void)::_heapmin(); }

}  // namespace zent
