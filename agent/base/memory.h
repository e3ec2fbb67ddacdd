// The process allocator's housekeeping.
#pragma once

// Hands the allocator's free memory back to the system. Called once a session has been torn
// down: its pipelines and connections free some MB at once, scattered among what stays, and the
// allocator would keep those pages as its own, so an idle agent would stay as large as it was
// while streaming. Any thread; it holds the allocator's locks while it walks the free pages.
void releaseFreedMemory();
