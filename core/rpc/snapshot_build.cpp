// `build_snapshot`: gathers the snapshot step by step; see snapshot.h.
//
// The store is read in two holds of the database lock: the agents with
// their sessions first, then everything else (the village's housekeeping
// writes included), in few statements each. The turn engine's readers and
// the agents' slots are read between the holds, never inside one. The
// settings copy taken first serves the whole build. The first failing step
// ends the build with its error; what earlier steps stored (sessions,
// deliveries, final awards, pantry entries, growth records) stays.
#include <algorithm>
#include <map>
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
#include "core/rpc/events.h"
#include "core/rpc/snapshot.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/account_ops.h"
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
  // Each living agent has an open session (one is started when it has
  // none, in the order of the agents).
  std::vector<db::Agent> rows;
  std::map<std::int64_t, std::int64_t> sessions;
  {
    auto db = state.lock_db();
    // One transaction, so the reads share one look at the file; a session
    // started here is kept even when a later read fails.
    auto tx = VORLEN_TRY(db::Transaction::begin(*db));
    Status read = [&]() -> Status {
      rows = VORLEN_TRY(db::list_agents(*db, true));
      auto open = VORLEN_TRY(db->query_all(
          "SELECT agent_id, MAX(id) FROM sessions WHERE ended_at IS NULL GROUP BY agent_id"));
      for (const db::Row& r : open) {
        sessions[VORLEN_TRY(r.get<std::int64_t>(0))] = VORLEN_TRY(r.get<std::int64_t>(1));
      }
      for (const db::Agent& agent : rows) {
        if (agent.removed_at || sessions.count(agent.id)) continue;
        sessions[agent.id] = VORLEN_TRY(db::current_session(*db, agent.id));
      }
      return ok_status();
    }();
    Status committed = tx.commit();
    VORLEN_TRY(read);
    VORLEN_TRY(committed);
  }
  std::vector<std::int64_t> living;
  for (const db::Agent& agent : rows) {
    if (!agent.removed_at) living.push_back(agent.id);
  }
  std::map<std::int64_t, db::AgentSpend> spends = VORLEN_TRY(engine.agent_spends(state, living));
  std::vector<std::pair<std::int64_t, std::int64_t>> vacated;
  for (db::Agent& agent : rows) {
    if (agent.removed_at) {
      vacated.emplace_back(agent.vorlen_id, agent.plot);
      continue;
    }
    AgentStatus a;
    std::tie(a.state, a.activity) = engine.agent_state_of(state, agent.id);
    a.spend = spends[agent.id];
    a.session_id = sessions[agent.id];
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

  std::int64_t delivered = 0;
  {
    auto lock = state.lock_db();
    db::Connection& db = *lock;
    // One transaction for the whole hold, so the reads share one snapshot of
    // the file and the housekeeping writes one commit. It is committed also
    // when a step fails: what the earlier steps stored stays.
    auto tx = VORLEN_TRY(db::Transaction::begin(db));
    Status read = [&]() -> Status {
      // 7-8. Settlements and open petitions.
      s.vorlens = VORLEN_TRY(db::list_vorlens(db));
      s.petitions = VORLEN_TRY(db::open_petitions(db));

      // 9-10. What has come due: arrived carts and final coin awards.
      delivered = VORLEN_TRY(deliver_arrived_carts(db));
      VORLEN_TRY(work::finalize_due_coin_awards(db));

      // 11-13. Carts still on the road, roads, the busiest traffic.
      s.carts = VORLEN_TRY(db::carts_under_way(db));
      s.roads = VORLEN_TRY(db::all_roads(db));
      s.routes = VORLEN_TRY(db::busiest_traffic(db, 200));

      // 14. Per settlement: pantry, stores, village state.
      for (const db::Vorlen& v : s.vorlens) {
        s.pantry.push_back(VORLEN_TRY(pantry_view(db, v.id)));
        s.stock.push_back(VORLEN_TRY(db::load_stores(db, v.id)));
        BuildingCounts counts = VORLEN_TRY(building_counts(db, v.id));
        s.villages.push_back(VORLEN_TRY(village_state(db, v.id, counts)));
      }

      // 15-16. The day's growth record of every settlement; 36. every
      // settlement's finished building kinds.
      const std::string day = today();
      std::vector<db::BuildingCount> all = VORLEN_TRY(db::all_buildings(db));
      for (std::size_t i = 0; i < s.vorlens.size(); ++i) {
        const db::Vorlen& v = s.vorlens[i];
        std::int64_t buildings = 0;
        for (const db::BuildingCount& b : all) {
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
        std::int64_t cottages = std::count_if(s.agents.begin(), s.agents.end(),
                                              [&](const AgentStatus& a) {
                                                return a.agent.vorlen_id == v.id;
                                              });
        db::DayCounts counters = VORLEN_TRY(db::day_counts(db, v.id, day));
        std::string text = growth_record_text(s.stock[i], cottages, roads, levels, buildings, counters);
        VORLEN_TRY(db::save_growth_day(db, v.id, day, text));
      }
      for (db::BuildingCount& b : all) s.built.push_back({b.vorlen_id, std::move(b.kind), b.count});

      // 17-23. The current settlement's awards, paused work, the recovery
      // notice, the library count, the plans board, connectors, plantings.
      s.coins_pending = VORLEN_TRY(work::pending_coin_awards(db, current));
      s.paused_work = VORLEN_TRY(work::list_paused_work(db));
      s.recovered_from = VORLEN_TRY(db::kv_get(db, "recovered_from"));
      s.library_count = VORLEN_TRY(db::library_count(db, current));
      s.plans = VORLEN_TRY(plan_board(db, current));
      auto saved = VORLEN_TRY(db::list_connectors(db));
      for (const db::SavedConnector& c : saved) s.connectors.push_back(connector_entry(state, c));
      s.plantings = VORLEN_TRY(db::all_plantings(db));

      // 28-32. The current settlement's village.
      s.construction = VORLEN_TRY(current_construction(db, current));
      s.placements = VORLEN_TRY(placements_of(db, current));
      s.reserves = VORLEN_TRY(list_reserves(db, current));
      s.unplaced = VORLEN_TRY(built_counts(db, current));
      s.construction_shared = VORLEN_TRY(shared_construction(db, current, s.construction));
      return ok_status();
    }();
    Status committed = tx.commit();
    VORLEN_TRY(read);
    VORLEN_TRY(committed);
  }
  if (delivered > 0) state.emit_event(roads_event());

  // 24-27. The settings view, the flags, the busy count, the last call.
  s.settings = build_settings_view(settings, state.paths.settings_path, account_ops().probes);
  s.halted = state.halted.load();
  s.stopped = state.stopped.load();
  s.busy = state.busy_count();
  s.last_call = *state.last_call.lock();

  // 34. Market prices today and the day before; a good without one is 0.
  const std::int64_t d = unix_day();
  for (const MarketGood& g : market_goods()) {
    s.prices.push_back({std::string(g.id), market_price(g.id, d).value_or(0),
                        market_price(g.id, d - 1).value_or(0)});
  }

  // 37. The models on offer, priced with the settings' own prices.
  s.models = providers::model_catalog(settings.prices);
  return s;
}

}  // namespace vorlen::rpc
