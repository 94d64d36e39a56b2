// `build_snapshot`: gathers the snapshot step by step; see snapshot.h.
//
// Each store step takes the database lock for its own call and releases it
// before the next; nothing is held from one step to another. The settings
// copy taken first serves the whole build. The first failing step ends the
// build with its error; what earlier steps stored (sessions, deliveries,
// final awards, pantry entries, growth records) stays.
#include <algorithm>
#include <tuple>
#include <set>

#include "core/base/time.h"
#include "core/db/calls.h"
#include "core/db/connectors.h"
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/petitions.h"
#include "core/db/roads.h"
#include "core/db/sessions.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/providers/catalog.h"
#include "core/providers/providers.h"
#include "core/rpc/snapshot.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/snapshot_services.h"
#include "core/rpc/snapshot_village.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::rpc {

std::string growth_record_text(const db::Stock& stock, std::int64_t cottages, std::int64_t roads,
                               std::int64_t road_levels, std::int64_t buildings,
                               const db::DayCounts& day) {
  Json record = Json::object();
  record["cottages"] = cottages;
  record["roads"] = roads;
  record["road_levels"] = road_levels;
  record["buildings"] = buildings;
  record["grain"] = stock.grain;
  record["trees"] = stock.tree;
  record["hay"] = stock.hay;
  record["wheat"] = stock.wheat;
  record["logs"] = stock.lumber;
  record["stone"] = stock.stone;
  record["prompts"] = stock.prompt;
  record["day"] = db::day_counts_json(day);
  return json_text(record);
}

Result<Snapshot> build_snapshot(CoreState& state) {
  Snapshot s;

  // 1. One copy of the settings for the whole build, and the turn engine's
  // readers of what it keeps.
  const Settings settings = current_settings(state);
  const SnapshotServices engine = VORLEN_TRY(snapshot_services());

  // 2-3. Agents: the living get an entry, the removed leave their plot.
  std::vector<db::Agent> rows;
  {
    auto db = state.lock_db();
    rows = VORLEN_TRY(db::list_agents(*db, true));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> vacated;
  for (db::Agent& agent : rows) {
    if (agent.removed_at) {
      vacated.emplace_back(agent.vorlen_id, agent.plot);
      continue;
    }
    AgentStatus a;
    std::tie(a.state, a.activity) = engine.agent_state_of(state, agent.id);
    {
      auto db = state.lock_db();
      a.spend = VORLEN_TRY(db::agent_spend_today(*db, agent.id));
    }
    {
      auto db = state.lock_db();
      a.session_id = VORLEN_TRY(db::current_session(*db, agent.id));
    }
    a.connected = providers::model_ready(engine.agent_settings(state, settings, agent), agent.model);
    for (std::string_view provider : kOwnKeyProviders) {
      if (engine.agent_own_key(state, agent.id, provider)) a.own_keys.emplace_back(provider);
    }
    a.agent = std::move(agent);
    s.agents.push_back(std::move(a));
  }

  // 4. Plots left by removed agents that no living agent holds now.
  std::set<std::pair<std::int64_t, std::int64_t>> held;
  for (const AgentStatus& a : s.agents) held.emplace(a.agent.vorlen_id, a.agent.plot);
  std::set<std::pair<std::int64_t, std::int64_t>> empty;
  for (const auto& plot : vacated) {
    if (!held.count(plot)) empty.insert(plot);
  }
  s.empty_plots.assign(empty.begin(), empty.end());

  // 5-6. The day's budget and the settlement shown now.
  std::tie(s.today, s.budget) = engine.budget_today(state);
  s.current_vorlen = state.current_vorlen_id();
  const std::int64_t current = s.current_vorlen;

  // 7-8. Settlements and open petitions.
  {
    auto db = state.lock_db();
    s.vorlens = VORLEN_TRY(db::list_vorlens(*db));
  }
  {
    auto db = state.lock_db();
    s.petitions = VORLEN_TRY(db::open_petitions(*db));
  }

  // 9-10. What has come due: arrived carts and final coin awards.
  VORLEN_TRY(deliver_arrived_carts(state));
  {
    auto db = state.lock_db();
    VORLEN_TRY(work::finalize_due_coin_awards(*db));
  }

  // 11-13. Carts still on the road, roads, the busiest traffic.
  {
    auto db = state.lock_db();
    s.carts = VORLEN_TRY(db::carts_under_way(*db));
  }
  {
    auto db = state.lock_db();
    s.roads = VORLEN_TRY(db::all_roads(*db));
  }
  {
    auto db = state.lock_db();
    s.routes = VORLEN_TRY(db::busiest_traffic(*db, 200));
  }

  // 14. Per settlement: pantry, stores, village state.
  for (const db::Vorlen& v : s.vorlens) {
    s.pantry.push_back(VORLEN_TRY(pantry_view(state, v.id)));
    {
      auto db = state.lock_db();
      s.stock.push_back(VORLEN_TRY(db::load_stores(*db, v.id)));
    }
    s.villages.push_back(VORLEN_TRY(village_state(state, v.id)));
  }

  // 15-16. The day's growth record of every settlement.
  const std::string day = today();
  for (const db::Vorlen& v : s.vorlens) {
    db::Stock stock;
    {
      auto db = state.lock_db();
      stock = VORLEN_TRY(db::load_stores(*db, v.id));
    }
    std::vector<db::BuildingCount> counts;
    {
      auto db = state.lock_db();
      counts = VORLEN_TRY(db::all_buildings(*db));
    }
    std::int64_t buildings = 0;
    for (const db::BuildingCount& b : counts) {
      if (b.vorlen_id == v.id) buildings += b.count;
    }
    std::int64_t roads = 0;
    std::int64_t levels = 0;
    for (const db::Road& r : s.roads) {
      if (r.a == v.id || r.b == v.id) {
        ++roads;
        levels += r.level;
      }
    }
    std::int64_t cottages = std::count_if(s.agents.begin(), s.agents.end(), [&](const AgentStatus& a) {
      return a.agent.vorlen_id == v.id;
    });
    db::DayCounts counters;
    {
      auto db = state.lock_db();
      counters = VORLEN_TRY(db::day_counts(*db, v.id, day));
    }
    std::string text = growth_record_text(stock, cottages, roads, levels, buildings, counters);
    {
      auto db = state.lock_db();
      VORLEN_TRY(db::save_growth_day(*db, v.id, day, text));
    }
  }

  // 17-23. The current settlement's awards, paused work, the recovery
  // notice, the library count, the plans board, connectors, plantings.
  {
    auto db = state.lock_db();
    s.coins_pending = VORLEN_TRY(work::pending_coin_awards(*db, current));
  }
  {
    auto db = state.lock_db();
    s.paused_work = VORLEN_TRY(work::list_paused_work(*db));
  }
  {
    auto db = state.lock_db();
    s.recovered_from = VORLEN_TRY(db::kv_get(*db, "recovered_from"));
  }
  {
    auto db = state.lock_db();
    s.library_count = VORLEN_TRY(db::library_count(*db, current));
  }
  s.plans = VORLEN_TRY(plan_board(state, current));
  {
    auto db = state.lock_db();
    auto saved = VORLEN_TRY(db::list_connectors(*db));
    for (const db::SavedConnector& c : saved) s.connectors.push_back(connector_entry(state, c));
  }
  {
    auto db = state.lock_db();
    s.plantings = VORLEN_TRY(db::all_plantings(*db));
  }

  // 24-27. The settings view, the flags, the busy count, the last call.
  s.settings = build_settings_view(settings, state.paths.settings_path);
  s.halted = state.halted.load();
  s.stopped = state.stopped.load();
  s.busy = state.busy_count();
  s.last_call = *state.last_call.lock();

  // 28-32. The current settlement's village.
  s.construction = VORLEN_TRY(current_construction(state, current));
  s.placements = VORLEN_TRY(placements_of(state, current));
  s.reserves = VORLEN_TRY(list_reserves(state, current));
  s.unplaced = VORLEN_TRY(built_counts(state, current));
  s.construction_shared = VORLEN_TRY(shared_construction(state, current));

  // 34. Market prices today and the day before; a good without one is 0.
  const std::int64_t d = unix_day();
  for (const MarketGood& g : market_goods()) {
    s.prices.push_back({std::string(g.id), market_price(g.id, d).value_or(0),
                        market_price(g.id, d - 1).value_or(0)});
  }

  // 36. Every settlement's finished building kinds.
  {
    auto db = state.lock_db();
    auto counts = VORLEN_TRY(db::all_buildings(*db));
    for (db::BuildingCount& b : counts) s.built.push_back({b.vorlen_id, std::move(b.kind), b.count});
  }

  // 37. The models on offer, priced with the settings' own prices.
  s.models = providers::model_catalog(settings.prices);
  return s;
}

}  // namespace vorlen::rpc
