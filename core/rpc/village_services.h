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
#include "core/db/goods.h"
#include "core/db/roads.h"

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
  Fn<Id, std::string_view, bool> make_thing; // coins
  FnOf<bool, Id, std::string_view, const std::optional<db::Goods> &, bool>
      contribute_landmark;
  Fn<Id, std::string_view> withdraw_landmark;
  FnOf<std::int64_t, Id, std::string_view, std::int64_t>
      craft_recipe; // goods made

  // ---- Flocks, fields, celebrations, outings, charters ----
  Fn<Id, std::string_view, std::int64_t> feed_flock;
  Fn<Id, std::string_view, bool> flock_auto;
  Fn<Id, const std::vector<std::string> &> set_patch_plan;
  Fn<Id, std::string_view> hold_festival;
  Fn<Id> end_festival;
  FnOf<std::string, Id, std::string_view> go_on_outing; // the find
  Fn<Id, Id> grant_charter; // current settlement, target
  std::function<Result<std::int64_t>()> random_landscape_seed;

  // ---- Carts ----
  FnOf<db::Cart, Id, Id, const db::Goods &> send_cart; // from, to, goods
};

// Installs the services (all at once; an empty member removes that one).
void set_village_services(VillageServices services);
VillageServices village_services();

} // namespace vorlen::rpc
