// `build_snapshot`: gathers the snapshot step by step; see snapshot.h.
//
// The store is read on a read connection, beside the writer: one read
// transaction gives every step one look at the file, and no snapshot waits
// for an agent's write nor holds one up. The village's housekeeping writes
// go to the write connection, and only when there is something to write: a
// living agent without an open session, a cart that has arrived, a coin
// award that has come due (looked for first and done before the store is
// read, so that the snapshot shows their result and they stay done when a
// later step fails), a pantry entry whose text changes, a growth record of
// the day that differs from the one stored. A growth record is made again
// from the write connection's rows before it is stored, so a build that
// read earlier never stores older figures over newer ones.
//
// The turn engine's readers and the agents' slots are read outside any
// hold. The settings copy taken first serves the whole build. The first
// failing step ends the build with its error; what earlier steps stored
// (sessions, deliveries, final awards, pantry entries, growth records)
// stays.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "core/backup/backup.h"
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
#include "core/rpc/account_ops.h"
#include "core/rpc/events.h"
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

namespace {

// How long a build waits for the write connection to store a pantry entry
// or a growth record that changed.
constexpr std::chrono::milliseconds kRefreshWait{5};

// The housekeeping that is due before the store is read for the snapshot.
struct Due {
  std::vector<std::int64_t> sessions;  // living agents without an open session
  bool carts = false;                  // a cart has arrived and waits for delivery
  bool awards = false;                 // a pending coin award has come due
  bool any() const { return !sessions.empty() || carts || awards; }
};

// The store's side of the snapshot as one read finds it, with the entries
// it would refresh.
struct StoreView {
  std::vector<db::Agent> rows;
  std::map<std::int64_t, std::int64_t> sessions;    // agent id -> newest open session
  std::map<std::int64_t, std::string> chat_models;  // open session -> model chosen for it
  std::set<std::int64_t> waiting_spot;              // agents whose cottage needs a spot
  Snapshot s;
  std::vector<std::size_t> pantries;  // indexes into `vorlens` whose entry changes
  std::vector<std::int64_t> growth;   // settlements whose record of the day changes
};

Result<Due> housekeeping_due(db::Connection& db) {
  Due due;
  due.sessions = VORLEN_TRY(db.query_map<std::int64_t>(
      "SELECT id FROM agents WHERE removed_at IS NULL AND id NOT IN "
      "(SELECT agent_id FROM sessions WHERE ended_at IS NULL) ORDER BY vorlen_id, plot",
      {}, [](const db::Row& r) { return r.get<std::int64_t>(0); }));
  due.carts =
      VORLEN_TRY(db.query_opt("SELECT 1 FROM carts WHERE delivered=0 AND arrives_at <= ? LIMIT 1",
                              {now_millis()}))
          .has_value();
  due.awards =
      VORLEN_TRY(
          db.query_opt(
              "SELECT 1 FROM coin_awards WHERE status='pending' AND unixepoch(final_by) <= ? "
              "LIMIT 1",
              {now_seconds()}))
          .has_value();
  return due;
}

std::int64_t living_in(const std::vector<db::Agent>& rows, std::int64_t vorlen_id) {
  return std::count_if(rows.begin(), rows.end(), [&](const db::Agent& a) {
    return !a.removed_at && a.vorlen_id == vorlen_id;
  });
}

// A settlement's growth record of `day` from figures read already.
Result<std::string> growth_text_from(db::Connection& c, std::int64_t vorlen_id,
                                     const std::string& day, const db::Stock& stock,
                                     const std::vector<db::BuildingCount>& all,
                                     const std::vector<db::Road>& roads, std::int64_t cottages) {
  std::int64_t buildings = 0;
  for (const db::BuildingCount& b : all) {
    if (b.vorlen_id == vorlen_id) buildings += b.count;
  }
  std::int64_t road_count = 0;
  std::int64_t levels = 0;
  for (const db::Road& r : roads) {
    if (r.a == vorlen_id || r.b == vorlen_id) {
      ++road_count;
      levels += r.level;
    }
  }
  db::DayCounts counters = VORLEN_TRY(db::day_counts(c, vorlen_id, day));
  return growth_record_text(stock, cottages, road_count, levels, buildings, counters);
}

Result<std::optional<std::string>> stored_growth(db::Connection& c, std::int64_t vorlen_id,
                                                 const std::string& day) {
  auto row = VORLEN_TRY(
      c.query_opt("SELECT data FROM growth_days WHERE vorlen_id=? AND day=?", {vorlen_id, day}));
  if (!row) return std::optional<std::string>();
  return row->get<std::optional<std::string>>(0);
}

// Reads everything the snapshot shows from the store, and what it would
// refresh.
Status read_store(CoreState& state, db::Connection& db, std::int64_t current, StoreView& v) {
  Snapshot& s = v.s;
  // 2-3. Agents with their newest open sessions.
  v.rows = VORLEN_TRY(db::list_agents(db, true));
  auto open = VORLEN_TRY(db.query_all(
      "SELECT agent_id, MAX(id) FROM sessions WHERE ended_at IS NULL GROUP BY agent_id"));
  for (const db::Row& r : open) {
    v.sessions[VORLEN_TRY(r.get<std::int64_t>(0))] = VORLEN_TRY(r.get<std::int64_t>(1));
  }
  // The model each open chat will use: the one chosen for it, which the
  // turn takes over the agent's own.
  auto chosen = VORLEN_TRY(db.query_all(
      "SELECT c.session_id, c.model FROM conversations c JOIN sessions s ON s.id=c.session_id "
      "WHERE s.ended_at IS NULL AND c.model IS NOT NULL"));
  for (const db::Row& r : chosen) {
    v.chat_models[VORLEN_TRY(r.get<std::int64_t>(0))] = VORLEN_TRY(r.get<std::string>(1));
  }
  // The flag the worker's guard reads: an agent made without a spot waits
  // for one, and the page must offer it whatever `unplaced` lists.
  auto waiting =
      VORLEN_TRY(db.query_all("SELECT id FROM agents WHERE removed_at IS NULL AND placed=0"));
  for (const db::Row& r : waiting) v.waiting_spot.insert(VORLEN_TRY(r.get<std::int64_t>(0)));

  // 7-8. Settlements and open petitions.
  s.vorlens = VORLEN_TRY(db::list_vorlens(db));
  s.petitions = VORLEN_TRY(db::open_petitions(db));

  // 11-13. Carts still on the road (9 and 10 are done), roads, the busiest
  // traffic.
  s.carts = VORLEN_TRY(db::carts_under_way(db));
  s.roads = VORLEN_TRY(db::all_roads(db));
  s.routes = VORLEN_TRY(db::busiest_traffic(db, 200));

  // 14. Per settlement: pantry, stores, village state.
  for (std::size_t i = 0; i < s.vorlens.size(); ++i) {
    const db::Vorlen& vorlen = s.vorlens[i];
    bool changes = false;
    s.pantry.push_back(VORLEN_TRY(read_pantry(db, vorlen.id, changes)));
    if (changes) v.pantries.push_back(i);
    s.stock.push_back(VORLEN_TRY(db::load_stores(db, vorlen.id)));
    BuildingCounts counts = VORLEN_TRY(building_counts(db, vorlen.id));
    s.villages.push_back(VORLEN_TRY(village_state(db, vorlen.id, counts)));
  }

  // 15-16. The day's growth record of every settlement, compared with the
  // one stored; 36. every settlement's finished building kinds.
  const std::string day = today();
  std::vector<db::BuildingCount> all = VORLEN_TRY(db::all_buildings(db));
  for (std::size_t i = 0; i < s.vorlens.size(); ++i) {
    const std::int64_t id = s.vorlens[i].id;
    std::string text =
        VORLEN_TRY(growth_text_from(db, id, day, s.stock[i], all, s.roads, living_in(v.rows, id)));
    if (VORLEN_TRY(stored_growth(db, id, day)) != text) v.growth.push_back(id);
  }
  for (db::BuildingCount& b : all) s.built.push_back({b.vorlen_id, std::move(b.kind), b.count});

  // 17-23. The current settlement's awards, paused work, the recovery
  // notice, the library count, the plans board, connectors, plantings.
  s.coins_pending = VORLEN_TRY(work::pending_coin_awards(db, current));
  s.paused_work = VORLEN_TRY(work::list_paused_work(db, kSnapshotPausedWork));
  s.recovered_from = VORLEN_TRY(db::kv_get(db, "recovered_from"));
  s.restored_backup = VORLEN_TRY(db::kv_get(db, db::kRestoredBackupKey)).has_value();
  s.restore_gave_way = VORLEN_TRY(db::kv_get(db, db::kRestoreGaveWayKey));
  s.village_set_aside = VORLEN_TRY(db::kv_get(db, db::kVillageSetAsideKey));
  s.connect_dismissed = VORLEN_TRY(db::kv_get(db, db::kConnectDismissedKey)).has_value();
  s.village_identity = VORLEN_TRY(db::kv_get(db, db::kVillageIdentityKey)).value_or("");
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
}

// One read of the store in one read transaction.
Result<StoreView> read_store_on(CoreState& state, db::Connection& db, std::int64_t current) {
  StoreView v;
  auto tx = VORLEN_TRY(db::Savepoint::begin(db, "snapshot_read"));
  VORLEN_TRY(read_store(state, db, current, v));
  (void)tx.release();  // nothing was written; the look at the file ends
  return v;
}

// Runs `body` on the write connection in one transaction, committed also
// when the body fails: what it stored before the failure stays.
Status write_with(DbLock& lock, const std::function<Status(db::Connection&)>& body) {
  auto tx = VORLEN_TRY(db::Transaction::begin(*lock));
  Status done = body(*lock);
  Status committed = tx.commit();
  VORLEN_TRY(done);
  return committed;
}

}  // namespace

Result<Snapshot> build_snapshot(CoreState& state) {
  // 1. One copy of the settings for the whole build, and the turn engine's
  // readers of what it keeps.
  const Settings settings = current_settings(state);
  const SnapshotServices engine = VORLEN_TRY(snapshot_services());

  // 6. The settlement shown now, which the reads of its own parts name.
  const std::int64_t current = state.current_vorlen_id();

  // 3, 9, 10. Sessions for agents without one (in the order of the
  // agents), arrived carts and due coin awards, before the store is read:
  // they stay done when a later step fails.
  std::optional<StoreView> read;
  Due due;
  {
    auto db = state.read_db();
    due = VORLEN_TRY(housekeeping_due(*db));
    if (!due.any()) read = VORLEN_TRY(read_store_on(state, *db, current));
  }
  std::int64_t delivered = 0;
  if (due.any()) {
    Status done = [&] {
      auto lock = state.lock_db();
      return write_with(lock, [&](db::Connection& db) -> Status {
        for (std::int64_t agent : due.sessions) VORLEN_TRY(db::current_session(db, agent));
        if (due.carts) delivered = VORLEN_TRY(deliver_arrived_carts(db));
        if (due.awards) VORLEN_TRY(work::finalize_due_coin_awards(db));
        return ok_status();
      });
    }();
    if (delivered > 0) state.emit_event(roads_event());
    VORLEN_TRY(done);
    auto db = state.read_db();
    read = VORLEN_TRY(read_store_on(state, *db, current));
  }
  StoreView& v = *read;

  // 14, 16. Pantry entries and growth records that change, from the write
  // connection's own rows. They only refresh what a later build writes as
  // well, so a build does not wait long for a busy writer to store them:
  // past `kRefreshWait` the next build does.
  const bool changed = !v.pantries.empty() || !v.growth.empty();
  std::optional<DbLock> refresh = changed ? state.try_lock_db(kRefreshWait) : std::nullopt;
  if (refresh) {
    VORLEN_TRY(write_with(*refresh, [&](db::Connection& db) -> Status {
      for (std::size_t i : v.pantries) {
        v.s.pantry[i] = VORLEN_TRY(pantry_view(db, v.s.vorlens[i].id));
      }
      if (v.growth.empty()) return ok_status();
      const std::string day = today();
      std::vector<db::Agent> agents = VORLEN_TRY(db::list_agents(db, true));
      std::vector<db::BuildingCount> all = VORLEN_TRY(db::all_buildings(db));
      std::vector<db::Road> roads = VORLEN_TRY(db::all_roads(db));
      for (std::int64_t id : v.growth) {
        db::Stock stock = VORLEN_TRY(db::load_stores(db, id));
        std::string text =
            VORLEN_TRY(growth_text_from(db, id, day, stock, all, roads, living_in(agents, id)));
        if (VORLEN_TRY(stored_growth(db, id, day)) != text) {
          VORLEN_TRY(db::save_growth_day(db, id, day, text));
        }
      }
      return ok_status();
    }));
    refresh.reset();
  }

  Snapshot s = std::move(v.s);
  s.current_vorlen = current;
  s.restore_waiting = backup::restore_pending(state.paths);

  // 3. Living agents get an entry; the removed leave their plot.
  std::vector<std::int64_t> living;
  for (const db::Agent& agent : v.rows) {
    if (!agent.removed_at) living.push_back(agent.id);
  }
  std::map<std::int64_t, db::AgentSpend> spends = VORLEN_TRY(engine.agent_spends(state, living));
  std::vector<std::pair<std::int64_t, std::int64_t>> vacated;
  for (db::Agent& agent : v.rows) {
    if (agent.removed_at) {
      vacated.emplace_back(agent.vorlen_id, agent.plot);
      continue;
    }
    AgentStatus a;
    std::tie(a.state, a.activity) = engine.agent_state_of(state, agent.id);
    a.spend = spends[agent.id];
    a.session_id = v.sessions[agent.id];
    if (auto m = v.chat_models.find(a.session_id); m != v.chat_models.end()) {
      a.chat_model = m->second;
    }
    a.placed = !v.waiting_spot.contains(agent.id);
    a.connected =
        providers::model_ready(engine.agent_settings(state, settings, agent), agent.model);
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

  // 5. The day's budget.
  std::tie(s.today, s.budget) = engine.budget_today(state);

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
