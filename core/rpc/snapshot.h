// The snapshot: the one record that carries everything the interface draws,
// its writer, and `build_snapshot`, which gathers it from the core state, the
// settings, the agents' slots, the database and the game's fixed tables.
//
// Building also does the village's small housekeeping that is due whenever
// somebody looks: arrived carts are delivered, due coin awards become final,
// every living agent gets an open chat session, each settlement's pantry
// entry is kept and the day's growth record of every settlement is written.
// Those changes stay even when a later step fails; the first failing step
// ends the build with its error and no partial snapshot is returned.
//
// The database lock is taken for one store call at a time, so the snapshot
// is not one consistent cut of the database; several builds may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/records.h"
#include "core/db/roads.h"
#include "core/db/stores.h"
#include "core/providers/catalog.h"
#include "core/rpc/views_village.h"
#include "core/settings/settings.h"
#include "core/state/agent_state.h"
#include "core/state/call_info.h"
#include "core/work/grants.h"
#include "core/work/rewards.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

// One entry of `agents`: the agent's fourteen keys, then its live figures.
struct AgentStatus {
  db::Agent agent;
  AgentState state = AgentState::at_rest;
  std::string activity;
  db::AgentSpend spend;
  bool connected = false;
  std::vector<std::string> own_keys;  // from "anthropic", "openai", in that order
  std::int64_t session_id = 0;
  bool placed = true;  // false while the cottage waits for a spot (no turn runs)
  // The model chosen for the open chat (its conversation's), which its next
  // turn uses; none when the chat uses the agent's own.
  std::optional<std::string> chat_model;
};

// One configured connector as the interface lists it.
struct ConnectorEntry {
  std::string name;
  std::string base_url;
  bool token = false;
  std::optional<std::string> title;
  std::optional<std::string> sign_in;
  bool via_sign_in = false;
  bool write = false;
};

// A market good's price today and the day before.
struct PriceRow {
  std::string good;
  double today = 0;
  double yesterday = 0;
};

struct Snapshot {
  std::vector<db::Vorlen> vorlens;
  std::int64_t current_vorlen = 1;
  std::vector<AgentStatus> agents;
  std::vector<std::pair<std::int64_t, std::int64_t>> empty_plots;  // (settlement, plot)
  std::vector<db::Petition> petitions;
  SettingsView settings;
  double today = 0;
  double budget = 0;
  bool halted = false;
  bool stopped = false;
  std::uint64_t busy = 0;
  std::optional<CallInfo> last_call;
  std::vector<db::Road> roads;
  std::vector<db::Traffic> routes;
  std::vector<Pantry> pantry;
  std::vector<db::Stock> stock;
  std::vector<work::CoinAward> coins_pending;
  std::optional<ConstructionView> construction;
  std::vector<Placement> placements;
  std::vector<Reserve> reserves;
  std::optional<std::string> construction_shared;
  std::optional<std::string> recovered_from;
  // A restore staged by the last run was put in place at this start; the
  // page says so until the person has read it (`dismiss_recovery`).
  bool restored_backup = false;
  // A restore is staged and waits for the next start: every page shows it,
  // also one opened or reloaded after the restore was asked for.
  bool restore_waiting = false;
  // A restored village that could not be opened gave way to the village it
  // replaced at this start: why, until the person has read it.
  std::optional<std::string> restore_gave_way;
  std::optional<std::string> village_set_aside;
  // The person turned the connect screen away; every page of this data
  // folder keeps it closed, not only the one that was told.
  bool connect_dismissed = false;
  // The village's identity (db/kv.h): a page keeps what it holds for this
  // village (messages typed while cut off, guidance it closed) under it.
  std::string village_identity;
  std::vector<UnplacedThing> unplaced;
  std::vector<work::PausedWork> paused_work;
  std::vector<PriceRow> prices;
  std::vector<VillageState> villages;
  std::vector<BuildingLevel> built;
  std::vector<ConnectorEntry> connectors;
  std::vector<db::Cart> carts;
  std::vector<db::Planting> plantings;
  std::vector<providers::ModelChoice> models;
  std::int64_t library_count = 0;
  std::vector<Plan> plans;
  // `catalog`, `recipes`, `flocks`, `festivals`, `materials`, `app_version`
  // and `eras` are the fixed tables (snapshot_catalog.h), written as they are.
};

// The manifest of a backup file, as `read_backup` answers it.
struct BackupInfo {
  std::string format;
  std::uint32_t version = 0;
  std::string created_at;
  std::string app_version;
  std::vector<std::string> villages;
  std::uint64_t agents = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool workspaces = false;
};

OrderedJson agent_status_json(const AgentStatus& a);
OrderedJson connector_entry_json(const ConnectorEntry& c);
OrderedJson backup_info_json(const BackupInfo& b);

// The snapshot as the operation's result: 40 keys, every object's keys in
// ascending byte order.
Json snapshot_json(const Snapshot& s);
// The same written as text, the bytes `json_text` gives of the value above,
// without holding the growing lists as a tree.
std::string snapshot_text(const Snapshot& s);

// The pieces of paused work the snapshot lists, the first in id order. A
// spent allowance holds back every message that arrives, and the snapshot
// goes to every client on every change, so it carries no more than these;
// "resume" still hands back every piece.
inline constexpr std::int64_t kSnapshotPausedWork = 200;

// Gathers the snapshot, doing the housekeeping that is due on the way.
Result<Snapshot> build_snapshot(CoreState& state);

// The compact text of the record stored for one settlement and day in
// `growth_days`: its living agents (`cottages`), the roads that reach it and
// the sum of their levels, its finished buildings, a few stores and the day's
// counters.
std::string growth_record_text(const db::Stock& stock, std::int64_t cottages, std::int64_t roads,
                               std::int64_t road_levels, std::int64_t buildings,
                               const db::DayCounts& day);

}  // namespace vorlen::rpc
