// Settlements, their agents and each agent's notes.
//
// Slugs are unique among the live agents of one settlement, and plots are
// handed out here at insertion: the Mayor stands on plot 0, everyone else on
// the smallest free plot from 1 up. Agents are never deleted; a removed one
// keeps its row with `removed_at` set. Operations of several statements rely
// on the caller holding the database lock across them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/records.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// ---- Settlements ----

// The most characters a settlement's name the person gives may have: far
// more than a village's name needs, few enough for a label over the
// village and a line on a phone.
inline constexpr std::size_t kVorlenNameChars = 80;
// The most a settlement's name read from a file keeps. Earlier versions took
// a name of any length, so the person's own saves may hold longer ones than
// the person can give now: those stay whole. Only a file made to carry a
// name of megabytes into every page and phone is cut.
inline constexpr std::size_t kVorlenNameReadChars = 1000;

// Founds a settlement stamped now; returns its id.
Result<std::int64_t> insert_vorlen(Connection& c, std::string_view name, double x, double z);
// Every settlement, oldest first.
Result<std::vector<Vorlen>> list_vorlens(Connection& c);
Status rename_vorlen(Connection& c, std::int64_t id, std::string_view name);
Status set_vorlen_seed(Connection& c, std::int64_t id, std::int64_t seed);

// ---- Agents ----

// An agents row read by column name. `tools` and `merged` that are not JSON
// arrays of strings read as empty lists; other columns of the wrong type fail.
Result<Agent> agent_from_row(const Row& row);

// Inserts a live agent on its plot; fails with "there is already a cottage
// called <slug>" when a live agent of the settlement has the slug. Its id is
// one no agent of this data folder had before (see `note_agent_ids`).
Result<std::int64_t> insert_agent(Connection& c, std::int64_t vorlen_id, std::string_view slug,
                                  std::string_view role, std::string_view prompt,
                                  std::string_view model, const std::vector<std::string>& tools,
                                  bool is_mayor);

// An agent's id also names what is kept outside the database: its own key
// in the vault, its workspace, its coding programs' sign-ins. Loading a save
// or restoring an older village brings back a database whose largest id can
// be below ids this folder already gave, and a new agent would take on an
// earlier one's key and files. So the folder beside a database file keeps the
// largest agent id it has given (`agent-ids`), raised here to the database's
// largest (a start does this before anything can be loaded) and by every
// insert; new agents start above both. A database in memory keeps nothing.
Status note_agent_ids(Connection& c);

// Live or removed; a missing row fails with "Query returned no rows".
Result<Agent> agent_by_id(Connection& c, std::int64_t id);
// The settlement's live Mayor; none fails with "Query returned no rows".
Result<Agent> mayor_of(Connection& c, std::int64_t vorlen_id);
// The live agent named by a typed handle: "@slug" in `vorlen_id`, or
// "settlement/slug" in the settlement of that name (case ignored on both
// sides with full Unicode lower-casing). None when nothing matches.
Result<std::optional<Agent>> agent_by_handle(Connection& c, std::int64_t vorlen_id,
                                             std::string_view handle);
// Agents of every settlement by settlement, then plot.
Result<std::vector<Agent>> list_agents(Connection& c, bool include_removed);
// Writes role, prompt, model, temperature, effort and tools of the record.
Status update_agent(Connection& c, const Agent& agent);
Status set_agent_slug(Connection& c, std::int64_t id, std::string_view slug);
Status set_agent_merged(Connection& c, std::int64_t id, const std::vector<std::string>& merged);
// Marks a live agent removed now; a Mayor's row is left as it is.
Status mark_agent_removed(Connection& c, std::int64_t id);
// Replaces a built-in role or prompt text that equals `old_text` exactly.
Status replace_stock_text(Connection& c, std::string_view old_text, std::string_view new_text);

// ---- Notes ----

// The agent's notes; the empty text when it has none.
Result<std::string> agent_notes(Connection& c, std::int64_t agent_id);
Status set_agent_notes(Connection& c, std::int64_t agent_id, std::string_view body);

}  // namespace vorlen::db
