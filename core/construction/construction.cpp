// The construction project; see construction.h.
#include "core/construction/construction.h"

#include "core/base/text.h"
#include "core/base/time.h"
#include "core/construction/placements.h"
#include "core/construction/reserves.h"
#include "core/db/stores.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/snapshot_village.h"
#include "core/state/state.h"
#include "core/village/lock.h"
#include "core/village/making.h"
#include "core/village/rules.h"

namespace vorlen::construction {

namespace {

using village::refuse;

// How deep crafting for a project may go (planks for the rope walk's ...).
constexpr int kCraftDepth = 3;

// One good into the project: what it still needs of it, limited by what the
// stores spare now, read and taken in one hold. The amount moved.
Result<std::int64_t> deliver(CoreState& state, std::int64_t s, const std::string& thing,
                             const std::string& good, std::int64_t cost) {
  return village::in_transaction(state, "deliver", [&](db::Connection& c) -> Result<std::int64_t> {
    db::Goods put = VORLEN_TRY(db::landmark_progress(c, s, thing));
    std::int64_t need = cost - (put.contains(good) ? put.at(good) : 0);
    std::int64_t take = std::min(need, VORLEN_TRY(spare_amount(c, s, good)));
    if (take < 1) return std::int64_t{0};
    VORLEN_TRY(db::add_stock(c, s, good, -take));
    VORLEN_TRY(db::add_landmark_progress(c, s, thing, good, take));
    return take;
  });
}

// Finishes the project when its whole cost is in, in one transaction; false
// when something is still missing or the project is no longer there.
Result<bool> finish(CoreState& state, std::int64_t s, const rpc::Thing& thing) {
  return village::in_transaction(state, "finish", [&](db::Connection& c) -> Result<bool> {
    db::Goods put = VORLEN_TRY(db::landmark_progress(c, s, thing.id));
    for (const auto& [good, n] : thing.cost) {
      if ((put.contains(good) ? put.at(good) : 0) < n) return false;
    }
    // The call that closes the project row is the one that counts it.
    if (!VORLEN_TRY(village::close_project(c, s, thing.id))) return false;
    VORLEN_TRY(db::clear_landmark_progress(c, s, thing.id));
    if (thing.kind == rpc::Kind::item) VORLEN_TRY(db::add_stock(c, s, thing.id, 1));
    VORLEN_TRY(db::add_buildings(c, s, thing.id));
    return true;
  });
}

}  // namespace

Result<std::optional<Project>> current_project(CoreState& state, std::int64_t vorlen_id) {
  auto db = state.lock_db();
  return rpc::current_construction(*db, vorlen_id);
}

Result<bool> advance_construction(CoreState& state, std::int64_t s) {
  village::VillageLock held = village::lock_village(state, s);
  auto cur = VORLEN_TRY(current_project(state, s));
  if (!cur) return false;
  const rpc::Thing* thing = rpc::thing_by_name(cur->thing);
  if (!thing) return Error("unknown project");
  // Nothing moves before the site is placed.
  if (rpc::needs_place(thing->kind) && !cur->placement) return false;

  bool moved = false;
  for (const auto& [good, n] : thing->cost) {
    std::int64_t need = n - (cur->progress.contains(good) ? cur->progress.at(good) : 0);
    if (need < 1) continue;
    std::int64_t spare = 0;
    {
      auto db = state.lock_db();
      spare = VORLEN_TRY(spare_amount(*db, s, good));
    }
    if (need - spare >= 1) VORLEN_TRY(craft_for_need(state, s, good, need - spare, kCraftDepth));
    if (VORLEN_TRY(deliver(state, s, cur->thing, good, n)) > 0) moved = true;
  }
  bool finished = VORLEN_TRY(finish(state, s, *thing));
  if (moved || finished) state.emit_event(rpc::roads_event());
  return finished;
}

Status abandon_construction(CoreState& state, std::int64_t s) {
  village::VillageLock held = village::lock_village(state, s);
  bool ended =
      VORLEN_TRY(village::in_transaction(state, "abandon", [&](db::Connection& c) -> Result<bool> {
        auto cur = VORLEN_TRY(rpc::current_construction(c, s));
        if (!cur) return false;
        // Everything put in goes back with the project in one step: an
        // advance never finds goods in a project that is gone.
        VORLEN_TRY(village::withdraw_landmark_in(c, s, cur->thing));
        if (cur->placement) {
          VORLEN_TRY(c.execute("DELETE FROM placements WHERE id=? AND status='site'",
                               {cur->placement->id}));
        }
        if (cur->plan_id) {
          VORLEN_TRY(c.execute(
              "UPDATE plans SET status='planned', waiting=NULL WHERE id=? AND status='approved'",
              {*cur->plan_id}));
        }
        VORLEN_TRY(c.execute("DELETE FROM construction WHERE vorlen_id=?", {s}));
        return true;
      }));
  if (ended) state.emit_event(rpc::roads_event());
  return ok_status();
}

Result<std::optional<Project>> start_construction(CoreState& state, std::int64_t s,
                                                  std::string_view thing_id,
                                                  std::optional<std::int64_t> plan) {
  const rpc::Thing* thing = rpc::thing_by_name(thing_id);
  if (!thing) return refuse("there's no " + echo_text(thing_id) + " to build");
  if (thing->kind == rpc::Kind::starter) {
    return refuse("every village has its " + std::string(thing->name) + " already");
  }
  if (thing->kind == rpc::Kind::charter) {
    return refuse("a charter is given to one of your other villages");
  }
  village::VillageLock held = village::lock_village(state, s);
  auto cur = VORLEN_TRY(current_project(state, s));
  if (cur && cur->thing == thing->id) {
    if (cur->plan_id || !plan) return cur;
    {
      auto db = state.lock_db();
      VORLEN_TRY(db->execute("UPDATE construction SET plan_id=? WHERE vorlen_id=?", {*plan, s}));
    }
    return current_project(state, s);
  }
  // The project it replaces stays abandoned when the new thing is refused.
  if (cur) VORLEN_TRY(abandon_construction(state, s));
  if (auto refusal = VORLEN_TRY(village::check_buildable(state, s, *thing))) {
    return refuse(*refusal);
  }
  {
    auto db = state.lock_db();
    VORLEN_TRY(
        db->execute("INSERT INTO construction(vorlen_id, thing, placement_id, started_at, plan_id) "
                    "VALUES(?,?,NULL,?,?)",
                    {s, thing->id, now_rfc3339(), plan}));
  }
  VORLEN_TRY(advance_construction(state, s));
  state.emit_event(rpc::roads_event());
  return current_project(state, s);
}

Result<std::optional<Project>> choose_construction(CoreState& state, std::int64_t s,
                                                   std::string_view thing) {
  return start_construction(state, s, thing, std::nullopt);
}

Result<Project> place_construction(CoreState& state, std::int64_t s, double x, double z,
                                   double rot) {
  village::VillageLock held = village::lock_village(state, s);
  // The spot test, the site and its link to the project go in together.
  Project before = VORLEN_TRY(village::in_transaction(
      state, "place_construction", [&](db::Connection& c) -> Result<Project> {
        auto cur = VORLEN_TRY(rpc::current_construction(c, s));
        if (!cur) return refuse("choose something to build first");
        if (cur->placement) {
          VORLEN_TRY(relocate_in(c, s, cur->placement->id, x, z, rot));
          return *cur;
        }
        const rpc::Thing* thing = rpc::thing_by_name(cur->thing);
        if (!thing) return Error("unknown project");
        if (!rpc::needs_place(thing->kind)) {
          return refuse("the " + village::lower_name(thing->name) +
                        " goes in the stores; it doesn't need a place");
        }
        if (auto refusal = VORLEN_TRY(check_spot(c, s, thing->id, x, z, std::nullopt))) {
          return refuse(*refusal);
        }
        VORLEN_TRY(
            c.execute("INSERT INTO placements(vorlen_id, thing, x, z, rot, status, created_at) "
                      "VALUES(?,?,?,?,?,'site',?)",
                      {s, thing->id, x, z, rot, now_rfc3339()}));
        VORLEN_TRY(c.execute("UPDATE construction SET placement_id=? WHERE vorlen_id=?",
                             {c.last_insert_rowid(), s}));
        return *cur;
      }));
  VORLEN_TRY(advance_construction(state, s));
  state.emit_event(rpc::roads_event());
  auto after = VORLEN_TRY(current_project(state, s));
  return after ? *after : before;
}

Result<Contribution> contribute_construction(CoreState& state, std::int64_t s) {
  village::VillageLock held = village::lock_village(state, s);
  auto cur = VORLEN_TRY(current_project(state, s));
  if (!cur) return refuse("there's no open project; choose one in the Shop");
  if (!cur->placement) {
    const rpc::Thing* thing = rpc::thing_by_name(cur->thing);
    if (thing && thing->kind != rpc::Kind::item) {
      return refuse("place the project on the map first");
    }
  }
  Contribution out;
  out.finished = VORLEN_TRY(advance_construction(state, s));
  db::Goods after;
  if (out.finished) {
    for (const auto& [good, n] : cur->cost) after[good] += n;
  } else {
    auto db = state.lock_db();
    after = VORLEN_TRY(db::landmark_progress(*db, s, cur->thing));
  }
  for (const auto& [good, n] : after) {
    std::int64_t rise = n - (cur->progress.contains(good) ? cur->progress.at(good) : 0);
    if (rise >= 1) out.added[good] = rise;
  }
  if (!out.finished) {
    auto now = VORLEN_TRY(current_project(state, s));
    if (now) out.waiting = now->waiting;
  }
  state.emit_event(rpc::roads_event());
  return out;
}

}  // namespace vorlen::construction
