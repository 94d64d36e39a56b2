// Placements, spots, terrain zones and dismantling; see placements.h.
#include "core/construction/placements.h"

#include <cmath>
#include <set>

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/snapshot_village.h"
#include "core/state/state.h"
#include "core/village/lock.h"
#include "core/village/rules.h"

namespace vorlen::construction {

namespace {

using village::refuse;

double distance(double ax, double az, double bx, double bz) {
  double dx = ax - bx;
  double dz = az - bz;
  return std::sqrt(dx * dx + dz * dz);
}

// How a refusal names a placement in the way.
std::string name_in_sentence(std::string_view thing) {
  if (thing == "cottage") return "a cottage";
  if (const rpc::Thing* t = rpc::thing_by_name(thing)) {
    return "the " + village::lower_name(t->name);
  }
  return std::string(thing);
}

Result<std::int64_t> insert_built(db::Connection& c, std::int64_t vorlen_id, std::string_view thing,
                                  std::optional<std::int64_t> agent_id, double x, double z,
                                  double rot) {
  VORLEN_TRY(
      c.execute("INSERT INTO placements(vorlen_id, thing, agent_id, x, z, rot, status, created_at) "
                "VALUES(?,?,?,?,?,?,'built',?)",
                {vorlen_id, thing, agent_id, x, z, rot, now_rfc3339()}));
  return c.last_insert_rowid();
}

// The first unplaced entry a spot stands for: a cottage by its agent (a
// cottage spot without an agent matches nothing), anything else by thing.
std::vector<rpc::UnplacedThing>::iterator match(std::vector<rpc::UnplacedThing>& list,
                                                const ExistingSpot& spot) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->thing != spot.thing) continue;
    if (spot.thing != "cottage") return it;
    if (spot.agent_id && it->agent_id == spot.agent_id) return it;
  }
  return list.end();
}

// A placement by id; none (a wrong or stale id, or one taken down since)
// is said plainly, not as the store's bare "no rows".
Result<rpc::Placement> placement_or_refusal(db::Connection& c, std::int64_t placement_id) {
  auto p = rpc::placement_by_id(c, placement_id);
  if (!p && db::is_no_rows(p.error())) return refuse("there's nothing with that number on the map");
  return p;
}

}  // namespace

double footprint_radius(std::string_view thing) {
  if (thing == "cottage") return 2;
  const rpc::Thing* t = rpc::thing_by_name(thing);
  if (!t) return 2;
  switch (t->kind) {
    case rpc::Kind::building:
    case rpc::Kind::land: return 2.5;
    case rpc::Kind::landmark: return 4;
    case rpc::Kind::decoration: return 1;
    case rpc::Kind::item:
    case rpc::Kind::starter:
    case rpc::Kind::charter: return 2;
  }
  return 2;
}

Result<std::optional<std::string>> check_spot(db::Connection& c, std::int64_t vorlen_id,
                                              std::string_view thing, double x, double z,
                                              std::optional<std::int64_t> except) {
  using Answer = std::optional<std::string>;
  if (!std::isfinite(x) || !std::isfinite(z)) return Answer("that isn't a place");
  double f = footprint_radius(thing);
  // Touching the edge exactly is inside.
  if (std::sqrt(x * x + z * z) + f > kVillageRadius) return Answer("that's outside the village");

  auto zones = VORLEN_TRY(c.query_all("SELECT kind, x, z, r FROM terrain_zones ORDER BY id"));
  for (const db::Row& row : zones) {
    double zx = VORLEN_TRY(row.get<double>(1));
    double zz = VORLEN_TRY(row.get<double>(2));
    double r = VORLEN_TRY(row.get<double>(3));
    if (r + f > distance(zx, zz, x, z)) {
      return Answer("the ground there is " + VORLEN_TRY(row.get<std::string>(0)));
    }
  }
  std::vector<rpc::Placement> standing = VORLEN_TRY(rpc::placements_of(c, vorlen_id));
  // A removed agent's cottage keeps its row but is no longer drawn: its
  // ground is free, else an unseen cottage would stand in the way.
  std::vector<std::int64_t> removed = VORLEN_TRY(c.query_map<std::int64_t>(
      "SELECT id FROM agents WHERE vorlen_id=? AND removed_at IS NOT NULL", {vorlen_id},
      [](const db::Row& r) { return r.get<std::int64_t>(0); }));
  const std::set<std::int64_t> gone(removed.begin(), removed.end());
  for (const rpc::Placement& p : standing) {
    if (except && p.id == *except) continue;
    if (p.agent_id && gone.contains(*p.agent_id)) continue;
    // Circles that only touch do not collide.
    if (footprint_radius(p.thing) + f > distance(p.x, p.z, x, z)) {
      return Answer("that's too close to " + name_in_sentence(p.thing));
    }
  }
  return Answer();
}

Result<std::optional<std::string>> check_spot(CoreState& state, std::int64_t vorlen_id,
                                              std::string_view thing, double x, double z,
                                              std::optional<std::int64_t> except) {
  auto db = state.lock_db();
  return check_spot(*db, vorlen_id, thing, x, z, except);
}

Result<rpc::Placement> relocate_in(db::Connection& c, std::int64_t vorlen_id,
                                   std::int64_t placement_id, double x, double z, double rot) {
  rpc::Placement p = VORLEN_TRY(placement_or_refusal(c, placement_id));
  if (p.vorlen_id != vorlen_id) return refuse("that isn't in this village");
  // Its own old spot never stands in the way.
  if (auto refusal = VORLEN_TRY(check_spot(c, vorlen_id, p.thing, x, z, p.id))) {
    return refuse(*refusal);
  }
  VORLEN_TRY(c.execute("UPDATE placements SET x=?, z=?, rot=? WHERE id=?", {x, z, rot, p.id}));
  return rpc::placement_by_id(c, p.id);
}

Result<rpc::Placement> relocate(CoreState& state, std::int64_t vorlen_id, std::int64_t placement_id,
                                double x, double z, double rot) {
  village::VillageLock held = village::lock_village(state, vorlen_id);
  rpc::Placement moved =
      VORLEN_TRY(village::in_transaction(state, "relocate", [&](db::Connection& c) {
        return relocate_in(c, vorlen_id, placement_id, x, z, rot);
      }));
  state.emit_event(rpc::roads_event());
  return moved;
}

Result<rpc::Placement> place_cottage(CoreState& state, std::int64_t agent_id, double x, double z,
                                     double rot) {
  // An agent never changes settlement, so its settlement can be read before
  // that settlement's lock is taken.
  std::int64_t vorlen_id = 0;
  {
    auto db = state.lock_db();
    auto agent = db::agent_by_id(*db, agent_id);
    if (!agent && db::is_no_rows(agent.error())) return refuse("there's no such agent");
    vorlen_id = VORLEN_TRY(std::move(agent)).vorlen_id;
  }
  village::VillageLock held = village::lock_village(state, vorlen_id);
  rpc::Placement placed = VORLEN_TRY(village::in_transaction(
      state, "place_cottage", [&](db::Connection& c) -> Result<rpc::Placement> {
        auto existing =
            VORLEN_TRY(c.query_opt("SELECT id FROM placements WHERE agent_id=?", {agent_id}));
        if (existing) {
          return relocate_in(c, vorlen_id, VORLEN_TRY(existing->get<std::int64_t>(0)), x, z, rot);
        }
        if (auto refusal = VORLEN_TRY(check_spot(c, vorlen_id, "cottage", x, z, std::nullopt))) {
          return refuse(*refusal);
        }
        std::int64_t id = VORLEN_TRY(insert_built(c, vorlen_id, "cottage", agent_id, x, z, rot));
        VORLEN_TRY(c.execute("UPDATE agents SET placed=1 WHERE id=?", {agent_id}));
        return rpc::placement_by_id(c, id);
      }));
  state.emit_event(rpc::roads_event());
  return placed;
}

Result<std::int64_t> place_existing(CoreState& state, std::int64_t vorlen_id,
                                    const std::vector<ExistingSpot>& spots, bool auto_place) {
  village::VillageLock held = village::lock_village(state, vorlen_id);
  std::int64_t placed = VORLEN_TRY(village::in_transaction(
      state, "place_existing", [&](db::Connection& c) -> Result<std::int64_t> {
        std::vector<rpc::UnplacedThing> list = VORLEN_TRY(rpc::built_counts(c, vorlen_id));
        std::int64_t n = 0;
        for (const ExistingSpot& spot : spots) {
          auto entry = match(list, spot);
          if (entry == list.end()) {
            if (auto_place) continue;
            return refuse("there's no unplaced " + echo_text(spot.thing) + " to put there");
          }
          if (auto_place) {
            // Placing an older village by itself only keeps things inside it.
            bool inside = std::isfinite(spot.x) && std::isfinite(spot.z) &&
                          std::sqrt(spot.x * spot.x + spot.z * spot.z) <= kVillageRadius;
            if (!inside) continue;
          } else if (auto refusal = VORLEN_TRY(
                         check_spot(c, vorlen_id, spot.thing, spot.x, spot.z, std::nullopt))) {
            return refuse(*refusal);
          }
          rpc::UnplacedThing thing = *entry;
          list.erase(entry);
          VORLEN_TRY(insert_built(c, vorlen_id, thing.thing, thing.agent_id, spot.x, spot.z,
                                  spot.rot.value_or(0)));
          ++n;
        }
        return n;
      }));
  if (placed > 0) state.emit_event(rpc::roads_event());
  return placed;
}

Status unplace_agent(CoreState& state, std::int64_t agent_id) {
  auto db = state.lock_db();
  VORLEN_TRY(db->execute("UPDATE agents SET placed=0 WHERE id=?", {agent_id}));
  return ok_status();
}

Status set_terrain_zones(CoreState& state, const std::vector<Zone>& zones) {
  // One transaction: a spot test never sees part of a set, or none.
  return village::in_transaction(state, "terrain_zones", [&](db::Connection& c) -> Status {
    VORLEN_TRY(c.execute("DELETE FROM terrain_zones"));
    for (const Zone& z : zones) {
      VORLEN_TRY(c.execute("INSERT INTO terrain_zones(kind, x, z, r) VALUES(?,?,?,?)",
                           {z.kind, z.x, z.z, z.r}));
    }
    return ok_status();
  });
}

Result<db::Goods> dismantle(CoreState& state, std::int64_t vorlen_id, std::int64_t placement_id) {
  village::VillageLock held = village::lock_village(state, vorlen_id);
  db::Goods returned = VORLEN_TRY(
      village::in_transaction(state, "dismantle", [&](db::Connection& c) -> Result<db::Goods> {
        // Read, deleted and given back in one hold: a second request for the
        // same placement finds it gone.
        rpc::Placement p = VORLEN_TRY(placement_or_refusal(c, placement_id));
        if (p.vorlen_id != vorlen_id || p.status != "built" || p.thing == "cottage") {
          return refuse("only a finished building can be taken down");
        }
        const rpc::Thing* thing = rpc::thing_by_name(p.thing);
        if (!thing) return refuse("unknown building");
        if (thing->kind == rpc::Kind::starter || thing->kind == rpc::Kind::landmark) {
          return refuse("the " + std::string(thing->name) + " stays");
        }
        std::int64_t deleted =
            VORLEN_TRY(c.execute("DELETE FROM placements WHERE id=? AND status='built'", {p.id}));
        db::Goods back;
        std::int64_t count = VORLEN_TRY(db::building_count(c, vorlen_id, p.thing));
        // Goods come back only for a building this call took down that was
        // still counted: a count already at 0 gives nothing.
        if (deleted != 1 || count < 1) return back;
        VORLEN_TRY(
            c.execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,?) "
                      "ON CONFLICT(vorlen_id,kind) DO UPDATE SET count=excluded.count",
                      {vorlen_id, p.thing, count - 1}));
        for (const auto& [good, n] : thing->cost) {
          if (n < 2) continue;
          VORLEN_TRY(db::add_stock(c, vorlen_id, good, n / 2));
          back[good] += n / 2;
        }
        return back;
      }));
  state.emit_event(rpc::roads_event());
  return returned;
}

}  // namespace vorlen::construction
