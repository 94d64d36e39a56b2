// What the snapshot reads of the village: each settlement's derived state and
// pantry, the current construction project, placements, reserves, the things
// still to be placed, the shared project and the plans board, and the
// delivery of carts that have arrived.
//
// These read the village's tables as the village keeps them; the rules that
// change them (the tick, construction, crafting, trading) belong to the
// village components (core/village, core/construction, core/builder), which
// call these readers inside their own transactions. The caller holds the
// database lock: the snapshot reads all of them under one hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/roads.h"
#include "core/db/sqlite.h"
#include "core/rpc/views_village.h"

namespace vorlen::rpc {

// The era reached by a settlement in which the landmarks `standing` stand:
// 1, then one more for each landmark of the chain that stands after the ones
// before it.
std::uint8_t era_of(const std::vector<std::string>& standing);

// A settlement's finished buildings by kind; a kind it has none of is absent.
using BuildingCounts = std::map<std::string, std::int64_t, std::less<>>;
Result<BuildingCounts> building_counts(db::Connection& c, std::int64_t vorlen_id);

// The cycles the dock waits for its next catch (3 to 5), fixed by the
// settlement and the number of catches so far; the tick waits for it and the
// village state shows it.
std::int64_t dock_wait_needed(std::int64_t vorlen_id, std::int64_t catches);

// Building plots (used, total): buildings and landmarks take one each; the
// village has 20 plus what its land opens.
std::pair<std::int64_t, std::int64_t> plot_counts(const BuildingCounts& counts);

// The three crops planned for the Grain Patch ("grain", "meadow" or "flax").
Result<std::vector<std::string>> patch_plan_of(db::Connection& c, std::int64_t vorlen_id);

Result<VillageState> village_state(db::Connection& c, std::int64_t vorlen_id,
                                   const BuildingCounts& counts);

// The settlement's pantry; writes its "pantry:" entry back with the time.
Result<Pantry> pantry_view(db::Connection& c, std::int64_t vorlen_id);
// The same view without its write, with whether the entry that
// `pantry_view` writes would change now.
Result<Pantry> read_pantry(db::Connection& c, std::int64_t vorlen_id, bool& entry_changes);

// Delivers every cart whose arrival time has passed: marks it delivered and
// adds its goods to the receiving settlement in one transaction, so that a
// cart is never delivered twice, also when two snapshots run at once.
// Returns how many were; the caller announces "roads" when any was.
Result<std::int64_t> deliver_arrived_carts(db::Connection& c);
// Delivers one cart that was listed as under way: true when this call marked
// it delivered and added its goods, false when it had been delivered since
// or when the stores could not count its goods (it stays under way).
Result<bool> deliver_cart(db::Connection& c, const db::Cart& cart);

// Whether a thing of this kind stands on the map (and so needs a spot):
// buildings, landmarks, land and decorations.
bool needs_place(Kind k);

// The settlement's current construction project, or none.
Result<std::optional<ConstructionView>> current_construction(db::Connection& c,
                                                             std::int64_t vorlen_id);
// One placement; the store's not-found error when no row has the id.
Result<Placement> placement_by_id(db::Connection& c, std::int64_t id);
// The settlement's placements by id.
Result<std::vector<Placement>> placements_of(db::Connection& c, std::int64_t vorlen_id);
Result<std::vector<Reserve>> list_reserves(db::Connection& c, std::int64_t vorlen_id);
// Finished buildings beyond their built placements, then the cottages of
// agents marked placed that have no placement.
Result<std::vector<UnplacedThing>> built_counts(db::Connection& c, std::int64_t vorlen_id);
// The thing of the current project (`current`, as read) while the
// settlement shares it.
Result<std::optional<std::string>> shared_construction(
    db::Connection& c, std::int64_t vorlen_id, const std::optional<ConstructionView>& current);
// One stored plan row (id, vorlen_id, kind, what, detail, note, by, status,
// waiting, created_at) as the interface sees it: a building plan's cost from
// the catalogue (empty for a thing it lacks and for cottages), the detail
// parsed (an empty object when it does not parse). Never fails.
Plan plan_from_row(const db::Row& r);
// Which plans `query_plans` reads: one plan by its id, or a settlement's
// board (every plan planned or approved and the six newest built or dropped
// ones). Newest first.
enum class PlanQuery { by_id, board };
Result<std::vector<Plan>> query_plans(db::Connection& c, PlanQuery which, std::int64_t value);
// The plans board: `query_plans` of the settlement's board.
Result<std::vector<Plan>> plan_board(db::Connection& c, std::int64_t vorlen_id);

// What a project still lacks, as "7 hay" texts in cost order.
std::vector<std::string> construction_shortfall(const GoodsList& cost, const Goods& progress);

}  // namespace vorlen::rpc
