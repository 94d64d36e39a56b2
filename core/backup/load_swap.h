// The swap of a load: the live database file replaced by a checked copy of a
// save under the running program, undone when a step fails, and ended by
// the next start when a kill came in between; see load_swap.cpp.
#pragma once

#include <filesystem>

#include "core/backup/saves.h"
#include "core/base/error.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::backup::detail {

// What the program installed with `set_load_services`.
LoadServices installed_load_services();

// Removes a database file and its SQLite side files, ignoring failures.
void remove_database_files(const std::filesystem::path& db);

// Swaps the checked copy in under the database lock. On failure the old
// database is back in its place and in use, or, when it cannot be opened
// again, the slot refuses every statement (`village_unopened`).
Status swap_in(CoreState& state, const std::filesystem::path& copy);

// Whether the slot refuses every statement: a failed load could not open
// the village again.
bool village_unopened(CoreState& state);

// Starts the workers of the village in place again (loaded, kept after a
// failed load, or opened again) and tells every interface to read it anew.
void restart_village(CoreState& state, const LoadServices& services);

// Tries the unopened village again now and then, until it opens or the
// program lets go of its state.
void spawn_reopen_retries(CoreState& state);

}  // namespace vorlen::backup::detail
