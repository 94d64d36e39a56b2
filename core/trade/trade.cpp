// The trade gate and the village card; see trade.h.
#include "core/trade/trade.h"

#include <string_view>

#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/rpc/snapshot_village.h"
#include "core/state/state.h"
#include "core/village/rules.h"

namespace vorlen::trade {

Status require_meeting_hall(CoreState &state, std::int64_t vorlen_id) {
  std::int64_t count = 0;
  {
    auto db = state.lock_db();
    count = VORLEN_TRY(db::building_count(*db, vorlen_id, "meeting_hall"));
  }
  if (count == 0) {
    return village::refuse("trading with friends opens with the Meeting Hall; finish it first");
  }
  return ok_status();
}

Result<Json> make_village_card(CoreState &state, std::int64_t vorlen_id) {
  std::string name;
  {
    auto db = state.lock_db();
    for (const db::Vorlen &v : VORLEN_TRY(db::list_vorlens(*db))) {
      if (v.id == vorlen_id) name = v.name;
    }
  }
  Json built = Json::object();
  {
    auto db = state.lock_db();
    for (const db::BuildingCount &b : VORLEN_TRY(db::all_buildings(*db))) {
      if (b.vorlen_id == vorlen_id && b.count >= 1) built[b.kind] = b.count;
    }
  }
  rpc::VillageState village;
  {
    auto db = state.lock_db();
    rpc::BuildingCounts counts = VORLEN_TRY(rpc::building_counts(*db, vorlen_id));
    village = VORLEN_TRY(rpc::village_state(*db, vorlen_id, counts));
  }
  std::int64_t cottages = 0;
  {
    auto db = state.lock_db();
    for (const db::Agent &a : VORLEN_TRY(db::list_agents(*db, false))) {
      if (a.vorlen_id == vorlen_id) ++cottages;
    }
  }
  Json card = Json::object();
  card["name"] = name;
  card["era"] = village.era;
  card["built"] = std::move(built);
  card["festival"] = village.festival ? Json(village.festival->id) : Json(nullptr);
  card["finds"] = village.finds.size();
  card["cottages"] = cottages;
  card["shared"] = nullptr;
  return card;
}

}  // namespace vorlen::trade
