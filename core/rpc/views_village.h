// The records through which the interface sees the village: settlements,
// stores, plantings, roads and traffic, carts, buildings, the pantry, the
// fixed catalogues, each settlement's derived state, placements, the current
// construction project, reserves and the plans board.
//
// These travel only in the value form (operation results and the snapshot),
// so their writers' declaration order shows only before `to_value` sorts it.
// The values are the village's; these writers only lay them out. Settlements,
// stores, plantings, roads, traffic and carts are the store's records, which
// carry their own writer (`to_json()`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/rpc/views_json.h"

namespace vorlen::rpc {

// The kind of a catalogue thing, in declaration order.
enum class Kind : std::uint8_t { starter, building, landmark, item, land, decoration, charter };
std::string_view kind_text(Kind k);

struct BuildingLevel {
  std::int64_t vorlen_id = 0;
  std::string kind;
  std::int64_t level = 0;
};

struct Pantry {
  std::int64_t vorlen_id = 0;
  double rations = 0;
  bool hungry = false;
  std::vector<std::string> animals;
  std::int64_t turns_today = 0;
  std::int64_t library_notes = 0;
};

struct Thing {
  std::string_view id;
  std::string_view name;
  std::uint8_t era = 1;
  Kind kind = Kind::building;
  GoodsList cost;
  std::string_view does;
  std::optional<std::string_view> needs;
  std::int64_t max = 0;  // 0: no limit
  std::int64_t plots = 0;
  std::optional<std::int64_t> coins;
};

struct Recipe {
  std::string_view id;
  std::string_view name;
  std::string_view at;
  GoodsList takes;
  GoodsList gives;
};

struct Flock {
  std::string_view id;
  std::string_view at;
  GoodsList feed;
  std::int64_t turns = 0;
  GoodsList gives;
};

struct FestivalKind {
  std::string_view id;
  std::string_view name;
  GoodsList cost;
  std::vector<std::string> needs;
};

struct FlockState {
  std::string id;
  std::int64_t queued = 0;
  std::int64_t progress = 0;
  std::int64_t turns = 0;
  bool auto_feed = false;  // written as "auto"
};

struct FestivalRun {
  std::string id;
  std::string name;
  std::int64_t since = 0;
};

struct VillageState {
  std::int64_t vorlen_id = 0;
  std::uint8_t era = 1;
  std::string era_name;
  std::optional<std::string> next_landmark;
  std::int64_t plots_used = 0;
  std::int64_t plots_total = 0;
  std::int64_t coppice = 0, felled = 0, quarry = 0, quarried = 0;
  std::int64_t dock_wait = 0, dock_next = 0, catches = 0;
  std::vector<FlockState> flocks;
  std::map<std::string, Goods> landmarks;
  std::optional<FestivalRun> festival;
  std::vector<std::string> finds;
  Goods boats;
  std::vector<std::string> patch_plan;
};

struct Placement {
  std::int64_t id = 0;
  std::int64_t vorlen_id = 0;
  std::string thing;
  std::optional<std::int64_t> agent_id;
  double x = 0;
  double z = 0;
  double rot = 0;
  std::string status;  // "site" or "built"
};

struct UnplacedThing {
  std::string thing;
  std::optional<std::int64_t> agent_id;
};

struct Reserve {
  std::string resource;
  std::int64_t fixed = 0;
  double percent = 0;
};

struct ConstructionView {
  std::string thing;
  std::optional<Placement> placement;
  Goods progress;
  GoodsList cost;
  std::optional<std::string> waiting;
  std::optional<std::int64_t> plan_id;
};

struct Plan {
  std::int64_t id = 0;
  std::int64_t vorlen_id = 0;
  std::string kind;
  std::string what;
  Json detail;  // any JSON value, as stored
  std::string note;
  std::string by;
  std::string status;
  std::optional<std::string> waiting;
  std::string created_at;
  GoodsList cost;
};

OrderedJson building_level_json(const BuildingLevel& b);
OrderedJson pantry_json(const Pantry& p);
OrderedJson thing_json(const Thing& t);
OrderedJson recipe_json(const Recipe& r);
OrderedJson flock_json(const Flock& f);
OrderedJson festival_kind_json(const FestivalKind& f);
OrderedJson flock_state_json(const FlockState& f);
OrderedJson festival_run_json(const FestivalRun& f);
OrderedJson village_state_json(const VillageState& v);
OrderedJson placement_json(const Placement& p);
OrderedJson unplaced_json(const UnplacedThing& u);
OrderedJson reserve_json(const Reserve& r);
OrderedJson construction_json(const ConstructionView& c);
OrderedJson plan_json(const Plan& p);

// The offers of a trading reply that are open: copies of the elements whose
// "status" is exactly the text "open", in order; anything else is dropped.
Json open_offers(const Json& offers);

}  // namespace vorlen::rpc
