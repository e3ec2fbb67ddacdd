#include "memory.h"

void releaseFreedMemory() {
    // The process heap decommits large free blocks by itself; there is nothing to ask for.
}
