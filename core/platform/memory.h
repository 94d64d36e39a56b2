// Giving freed memory back to the system.
//
// The C library keeps what a thread freed in that thread's arena for the
// next allocation. After a large answer is built and let go (a long chat,
// a snapshot with thousands of pieces of paused work), tens of megabytes can
// stay with the process, spread over many arenas, and a process serving
// many clients keeps growing by them. Trimming returns the free pages.
#pragma once

#include <cstddef>

namespace vorlen {

// Returns the free pages of every arena to the system when at least
// `bytes` were let go since the last time (a trim walks the whole heap, so
// small answers never pay for it) and the last trim is a second old; the
// rest is left to the next call.
void give_back_freed_memory(std::size_t bytes);

}  // namespace vorlen
