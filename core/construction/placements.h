// Placements on the village map: whether a thing may stand on a spot, an
// agent's cottage, moving a placement, placing the things of an older village
// that were built before placements existed, taking a finished building down
// again, the agents' "placed" flag and the terrain zones nothing may stand on.
//
// The map is 60 units in radius around the settlement's centre; each thing
// takes a circle (its footprint) and two circles that only touch do not
// collide. Every change here takes the settlement's village lock, then tests
// the spot and writes in one transaction, so two requests at once never put
// two things on one spot or two cottages for one agent. Reading the
// placements themselves belongs to the snapshot's readers
// (core/rpc/snapshot_village.h), which this component reuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/goods.h"
#include "core/db/sqlite.h"
#include "core/rpc/rpc.h"
#include "core/rpc/views_village.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::construction {

// The village's radius in map units.
inline constexpr double kVillageRadius = 60;

// The radius of a thing's circle on the map: "cottage" 2; by catalogue kind
// building 2.5, landmark 4, item 2, land 2.5, decoration 1, starter and
// charter 2; a thing the catalogue lacks 2.
double footprint_radius(std::string_view thing);

// None when `thing` may stand at (x, z) in the settlement, ignoring the
// placement `except`; else the refusal text. Runs inside the caller's hold
// of the database lock.
Result<std::optional<std::string>> check_spot(db::Connection& c, std::int64_t vorlen_id,
                                              std::string_view thing, double x, double z,
                                              std::optional<std::int64_t> except);
Result<std::optional<std::string>> check_spot(CoreState& state, std::int64_t vorlen_id,
                                              std::string_view thing, double x, double z,
                                              std::optional<std::int64_t> except);

// Puts the agent's cottage at the spot in the agent's own settlement and
// marks the agent placed; moves it when the agent has a cottage already.
Result<rpc::Placement> place_cottage(CoreState& state, std::int64_t agent_id, double x, double z,
                                     double rot);

// Moves a placement of the settlement (a site or a built thing).
Result<rpc::Placement> relocate(CoreState& state, std::int64_t vorlen_id, std::int64_t placement_id,
                                double x, double z, double rot);
// The same inside the caller's transaction; announces nothing.
Result<rpc::Placement> relocate_in(db::Connection& c, std::int64_t vorlen_id,
                                   std::int64_t placement_id, double x, double z, double rot);

// One spot of `place_existing` as the request gives it: thing, agent_id
// (a cottage's agent), x, z and rot (0 when absent).
using ExistingSpot = rpc_request::ExistingSpot;
// Places the settlement's unplaced things at the given spots; the number
// placed. Without `auto_place` every spot must match an unplaced thing and
// pass the spot test, else nothing is placed; with it, spots that match
// nothing or lie outside the village are skipped.
Result<std::int64_t> place_existing(CoreState& state, std::int64_t vorlen_id,
                                    const std::vector<ExistingSpot>& spots, bool auto_place);

// The agent's cottage needs a spot again (no event; its placement row, if
// any, stays).
Status unplace_agent(CoreState& state, std::int64_t agent_id);

// One terrain zone as the interface sends it: nothing stands within `r` of
// (x, z); `kind` names the ground ("the village square").
using Zone = rpc_request::Zone;
// Replaces every zone at once: a failure keeps the zones that were there.
Status set_terrain_zones(CoreState& state, const std::vector<Zone>& zones);

// Takes a finished building of the settlement down: its placement goes, its
// count falls by one and half of each cost item comes back to the stores;
// the goods given back.
Result<db::Goods> dismantle(CoreState& state, std::int64_t vorlen_id, std::int64_t placement_id);

}  // namespace vorlen::construction
