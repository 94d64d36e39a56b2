// Filling the search indexes in the background; see search_fill.h.
#include "core/vorlen/search_fill.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/db/search_index.h"
#include "core/state/state.h"

namespace vorlen::founding {

namespace {

void fill(const std::weak_ptr<CoreState>& weak) {
  for (;;) {
    auto state = weak.lock();
    if (!state) return;
    Result<bool> done = [&] {
      auto db = state->lock_db();
      return db::fill_search_index(*db, kSearchFillRows);
    }();
    if (!done) {
      std::fprintf(stderr, "search index not built: %s\n", done.error().render().c_str());
      return;
    }
    if (*done) return;
    state.reset();
    std::this_thread::sleep_for(kSearchFillPause);
  }
}

}  // namespace

void spawn_search_index_fill(const std::shared_ptr<CoreState>& state) {
  {
    auto db = state->lock_db();
    auto complete = db::every_search_index_complete(*db);
    if (complete && *complete) return;
  }
  try {
    std::thread([weak = std::weak_ptr<CoreState>(state)] { fill(weak); }).detach();
  } catch (const std::system_error&) {
    // No thread to run it on: the search box scans until a later start.
  }
}

}  // namespace vorlen::founding
