#include "memory.h"

#include <malloc.h>

void releaseFreedMemory() {
    // Not just the top of the heap: glibc also gives back whole free pages inside each arena,
    // which is where a session's freed buffers sit once later allocations lie above them.
    malloc_trim(0);
}
