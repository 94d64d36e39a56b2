// The village's services that the building and economy arms forward to.
//
// The village builds on this component (its events, the snapshot's readers
// and the catalogue), so the dispatcher reaches it through this table, which
// the village registers when the program starts, rather than by name. A
// service not registered answers "not available yet". The arms shape the
// results ({"made": n}, {"fed": flock}, ...); the services hold the rules.
// Each service takes the settlement it works on as an argument: the arms
// pass the settlement shown now unless the request names one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/goods.h"
#include "core/db/roads.h"
#include "core/rpc/rpc.h"
#include "core/rpc/views_village.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

struct VillageServices {
  template <class... A>
  using Fn = std::function<Status(CoreState &state, A...)>;
  template <class T, class... A>
  using FnOf = std::function<Result<T>(CoreState &state, A...)>;
  using Id = std::int64_t;

  // ---- Making, landmarks and crafting ----
  Fn<Id, std::string_view> build_thing;
  Fn<Id, std::string_view, bool> make_thing;  // coins
  FnOf<bool, Id, std::string_view, const std::optional<db::Goods> &, bool> contribute_landmark;
  Fn<Id, std::string_view> withdraw_landmark;
  FnOf<std::int64_t, Id, std::string_view, std::int64_t> craft_recipe;  // goods made

  // ---- Flocks, fields, celebrations, outings, charters ----
  Fn<Id, std::string_view, std::int64_t> feed_flock;
  Fn<Id, std::string_view, bool> flock_auto;
  Fn<Id, const std::vector<std::string> &> set_patch_plan;
  Fn<Id, std::string_view> hold_festival;
  Fn<Id> end_festival;
  FnOf<std::string, Id, std::string_view> go_on_outing;  // the find
  Fn<Id, Id> grant_charter;                              // current settlement, target
  std::function<Result<std::int64_t>()> random_landscape_seed;

  // ---- Carts ----
  FnOf<db::Cart, Id, Id, const db::Goods &> send_cart;  // from, to, goods

  // ---- Construction ----
  // The project afterwards; none when the thing was finished at once.
  FnOf<std::optional<ConstructionView>, Id, std::string_view> choose_construction;
  // One push of the current project: whether it finished, the goods whose
  // progress rose and what it still waits for.
  struct Contribution {
    bool finished = false;
    db::Goods added;
    std::optional<std::string> waiting;
  };
  FnOf<Contribution, Id> contribute_construction;
  Fn<Id> abandon_construction;
  FnOf<ConstructionView, Id, double, double, double> place_construction;

  // ---- Placements, reserves and terrain ----
  FnOf<Placement, Id, Id, double, double, double> relocate;   // settlement, id
  FnOf<Placement, Id, double, double, double> place_cottage;  // agent
  FnOf<db::Goods, Id, Id> dismantle;                          // settlement, placement: goods back
  Fn<Id, std::string_view, std::int64_t, double> set_reserve;
  FnOf<std::int64_t, Id, const rpc_request::ExistingSpotList &, bool> place_existing;
  Fn<const rpc_request::ZoneList &> set_terrain_zones;

  // ---- The plans board ----
  // settlement, kind, what, detail, note, by: the stored plan.
  FnOf<Plan, Id, std::string_view, std::string_view, const Json &, std::string_view,
       std::string_view>
      plan_add;
  FnOf<Plan, Id> plan_approve;  // any settlement's plan
  Fn<Id> plan_drop;
};

// Installs the services (all at once; an empty member removes that one).
void set_village_services(VillageServices services);
VillageServices village_services();

}  // namespace vorlen::rpc
