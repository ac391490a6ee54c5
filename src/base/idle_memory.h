// Memory a task can give back once the work it was doing has gone quiet (a session waiting for its
// user): the heap pages that free() kept for later and the pages of the task's own stack that deeper
// calls touched earlier (a handshake's cryptography, a login's libraries) and that nothing uses now.
// Nothing in use is touched: what is given back reads as zeros when it is needed again, at the cost of
// a page fault then.
#pragma once

#include <cstddef>

namespace nurv::idle_memory {

// Returns the free heap pages of every arena to the system and drops the calling thread's stack pages
// below its current depth (less a margin for the calls still to come). A no-op where the C library
// cannot say where the stack lies. Safe to call at any time from any thread; it costs a system call
// or two and a walk over the heap's free lists, so it belongs to a moment of rest, not to every turn.
void Release();

// The stack part alone: bytes given back (0 when none).
size_t ReleaseStack();

// The heap policy of a server with one task per connection, set once at start before any task: a few
// arenas shared by every task (rather than one per task, each keeping its own free pages and its own
// unused top), and fixed thresholds above which a block is mapped on its own and given back whole when
// freed (rather than thresholds that rise after a large block such as a key derivation's, after which
// freed memory stays with the process).
void TuneHeapForSessions();

}  // namespace nurv::idle_memory
