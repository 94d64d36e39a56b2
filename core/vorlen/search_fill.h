// Filling the search box's indexes of an older database beside the running
// program: a slice of rows at a time under the database lock, with a short
// pause between slices so that turns and operations get the lock in
// between. Until both indexes are complete the search box scans.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vorlen {
struct CoreState;
}

namespace vorlen::founding {

// Rows indexed under one hold of the lock, and the pause after each slice.
inline constexpr std::int64_t kSearchFillRows = 2000;
inline constexpr std::chrono::milliseconds kSearchFillPause{5};

// Starts the filling on a thread of its own when an index is incomplete;
// nothing otherwise. The thread ends when both are complete, at the first
// failure (told on standard error; the scan keeps answering), or when the
// core state is gone.
void spawn_search_index_fill(const std::shared_ptr<CoreState>& state);

}  // namespace vorlen::founding
