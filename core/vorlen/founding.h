// Founding a settlement, and the one-time migrations of agents' tools.
//
// A settlement is founded with its Mayor (plot 0) and, on request, the three
// starter agents (plots 1 to 3) of core/seed.h; the founding is one
// transaction, so a settlement is never left without its Mayor or with only
// some of its starters. The first settlement also becomes the one shown
// (`current_vorlen`) when nothing is shown yet.
//
// The two tool migrations run at every open until their marker in `kv`
// holds exactly "1", and never again afterwards; the marker is written only
// after every agent was written back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::founding {

inline constexpr std::string_view kCurrentVorlenKey = "current_vorlen";
inline constexpr std::string_view kMayorFilesMarker = "migrated:mayor-files";
inline constexpr std::string_view kWebForAllMarker = "migrated:web-for-all";

struct Founding {
  std::string name;
  double x = 0;
  double z = 0;
  std::string mayor_model;
  std::string starter_model;
  bool with_starters = false;
};

// Inserts the settlement, its Mayor and, when asked, the starters, and sets
// `current_vorlen` when it is absent, all in one transaction (a savepoint
// when the caller has one open). Returns the new settlement's id; on failure
// nothing of it is left. The caller holds the database lock.
Result<std::int64_t> found_vorlen(db::Connection& c, const Founding& f);
// The same under the core state's database lock. No worker is started.
Result<std::int64_t> found_vorlen(CoreState& state, const Founding& f);

// A new landscape seed: four bytes of the system's random source read as an
// unsigned number, modulo 999,999, plus 1 (1 to 999,999); the random
// source's error when it fails.
Result<std::int64_t> random_landscape_seed();

// Where the operation that founds a further settlement puts it on the shared
// map, with `existing` settlements already there: on a spiral around the
// first, pushed outwards until it keeps 50 from the river (radius at most
// 400). Returns (x, z).
std::pair<double, double> next_vorlen_spot(std::size_t existing);

// Gives every live Mayor the tools "files" and "shell" when it lacks them.
Status migrate_mayor_files(CoreState& state);
// Gives every live agent "web" when it lacks it, else "net" when it has
// "web" and "shell" but not "net".
Status migrate_web_for_all(CoreState& state);
// The same two over a connection, for callers that hold the lock.
Status migrate_mayor_files(db::Connection& c);
Status migrate_web_for_all(db::Connection& c);

// The starter-model switch: moves the agents still on "rehearsal" to a real
// model and answers how many it moved.
using ReplaceRehearsalModels = std::function<Result<std::int64_t>(CoreState&)>;
// The task started once when the settlement opens: runs `replace` once on a
// thread of its own, holding a counted reference to the state, and writes
// "<n> agents moved off the rehearsal stand-in to a real model" to standard
// error when it moved some. A failure is dropped without a message.
void spawn_replace_rehearsal_models_task(std::shared_ptr<CoreState> state,
                                         ReplaceRehearsalModels replace);
// The line the task writes for `moved` agents.
std::string rehearsal_moved_line(std::int64_t moved);

// At most `n` characters (Unicode scalar values) of `text`; when some were
// cut, the first `n` followed by "\n[… cut off]".
std::string clip_text(std::string_view text, std::size_t n);
// `text`, ":" and the decimal number: colon_key("road", 5) is "road:5".
std::string colon_key(std::string_view text, std::int64_t number);

}  // namespace vorlen::founding
