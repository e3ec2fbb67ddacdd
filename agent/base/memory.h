// The process allocator's housekeeping.
#pragma once

// Hands the allocator's free memory back to the system. Called once a session has been torn
// down: a session's pipelines and connections free tens of MB at once, and the allocator would
// otherwise keep those pages as its own, so an idle agent would stay as large as it was while
// streaming. Any thread; it takes the allocator's locks for a few milliseconds.
void releaseFreedMemory();
