// The village readers of the snapshot; see snapshot_village.h.
#include "core/rpc/snapshot_village.h"

#include <charconv>
#include <cmath>

#include "core/base/time.h"
#include "core/db/calls.h"
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/roads.h"
#include "core/db/stores.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_catalog.h"

namespace vorlen::rpc {

bool needs_place(Kind k) {
  return k == Kind::building || k == Kind::landmark || k == Kind::land || k == Kind::decoration;
}

namespace {

// A per-settlement entry of the key-value table: "coppice:7".
std::string colon_key(std::string_view word, std::int64_t vorlen_id) {
  return std::string(word) + ":" + std::to_string(vorlen_id);
}

// A flock's or boat's entry: "flock_queued:hens:7".
std::string colon_key(std::string_view prefix, std::string_view id, std::int64_t vorlen_id) {
  return std::string(prefix) + std::string(id) + ":" + std::to_string(vorlen_id);
}

constexpr std::string_view kCrops[] = {"grain", "meadow", "flax"};
constexpr std::string_view kBoats[] = {"rowing_skiff", "coastal_sailboat"};

GoodsList cost_of(const Thing& t) { return t.cost; }

std::int64_t count_of(const BuildingCounts& counts, std::string_view kind) {
  auto it = counts.find(kind);
  return it == counts.end() ? 0 : it->second;
}

Result<Placement> placement_from_row(const db::Row& r) {
  Placement p;
  p.id = VORLEN_TRY(r.get<std::int64_t>(0));
  p.vorlen_id = VORLEN_TRY(r.get<std::int64_t>(1));
  p.thing = VORLEN_TRY(r.get<std::string>(2));
  p.agent_id = VORLEN_TRY(r.get<std::optional<std::int64_t>>(3));
  p.x = VORLEN_TRY(r.get<double>(4));
  p.z = VORLEN_TRY(r.get<double>(5));
  p.rot = VORLEN_TRY(r.get<double>(6));
  p.status = VORLEN_TRY(r.get<std::string>(7));
  return p;
}

constexpr std::string_view kPlacementColumns =
    "SELECT id, vorlen_id, thing, agent_id, x, z, rot, status FROM placements ";

// A number stored without exponent in its shortest form that reads back the
// same: 0 as "0", two and a half as "2.5".
std::string shortest_decimal(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The rations of a "pantry:" value: the number before the first bar; 0 when
// absent or not a finite number.
double rations_of(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view text = *value;
  text = text.substr(0, text.find('|'));
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

std::int64_t dock_wait_needed(std::int64_t vorlen_id, std::int64_t catches) {
  std::uint64_t h = (static_cast<std::uint64_t>(vorlen_id) * 0x9E3779B97F4A7C15ULL) ^
                    (static_cast<std::uint64_t>(catches) * 0xBF58476D1CE4E5B9ULL);
  std::uint64_t x = h ^ (h >> 31);
  return 3 + static_cast<std::int64_t>(x % 3);
}

std::uint8_t era_of(const std::vector<std::string>& standing) {
  std::uint8_t era = 1;
  for (std::string_view landmark : kEraLandmarks) {
    bool found = false;
    for (const std::string& s : standing) found = found || s == landmark;
    if (!found) break;
    ++era;
  }
  return era;
}

Result<BuildingCounts> building_counts(db::Connection& c, std::int64_t vorlen_id) {
  BuildingCounts counts;
  auto rows =
      VORLEN_TRY(c.query_all("SELECT kind, count FROM buildings WHERE vorlen_id=?", {vorlen_id}));
  for (const db::Row& r : rows) {
    counts[VORLEN_TRY(r.get<std::string>(0))] = VORLEN_TRY(r.get<std::int64_t>(1));
  }
  return counts;
}

std::pair<std::int64_t, std::int64_t> plot_counts(const BuildingCounts& counts) {
  std::int64_t used = 0;
  std::int64_t total = 20;
  for (const Thing& t : catalog_entries()) {
    std::int64_t count = count_of(counts, t.id);
    if (t.kind == Kind::building || t.kind == Kind::landmark) used += count;
    if (t.kind == Kind::land) total += count * t.plots;
  }
  return std::pair{used, total};
}

Result<std::vector<std::string>> patch_plan_of(db::Connection& c, std::int64_t vorlen_id) {
  std::optional<std::string> value = VORLEN_TRY(db::kv_get(c, colon_key("patch_plan", vorlen_id)));
  std::vector<std::string> plan;
  std::string_view rest = value ? std::string_view(*value) : std::string_view();
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    for (std::string_view crop : kCrops) {
      if (piece == crop) plan.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (plan.size() > 3) plan.resize(3);
  while (plan.size() < 3) plan.emplace_back("grain");
  return plan;
}

Result<VillageState> village_state(db::Connection& c, std::int64_t vorlen_id,
                                   const BuildingCounts& counts) {
  VillageState v;
  v.vorlen_id = vorlen_id;

  // Landmarks that stand.
  std::vector<std::string> standing;
  for (std::string_view landmark : kEraLandmarks) {
    if (count_of(counts, landmark) > 0) standing.emplace_back(landmark);
  }
  v.era = era_of(standing);

  auto plots = plot_counts(counts);
  v.plots_used = plots.first;
  v.plots_total = plots.second;

  {
    for (std::string_view landmark : kEraLandmarks) {
      db::Goods given = VORLEN_TRY(db::landmark_progress(c, vorlen_id, landmark));
      if (!given.empty()) v.landmarks.emplace(std::string(landmark), std::move(given));
    }

    auto festival = VORLEN_TRY(db::kv_get(c, colon_key("festival", vorlen_id)));
    if (festival) {
      std::size_t bar = festival->find('|');
      if (bar != std::string::npos) {
        std::string id = festival->substr(0, bar);
        for (const FestivalKind& f : festival_kinds()) {
          if (f.id != id) continue;
          auto since = db::parse_decimal_i64(std::string_view(*festival).substr(bar + 1));
          v.festival = FestivalRun{id, std::string(f.name), since.value_or(0)};
        }
      }
    }

    for (const Flock& f : flock_kinds()) {
      if (count_of(counts, f.at) < 1) continue;
      FlockState fs;
      fs.id = std::string(f.id);
      fs.queued = VORLEN_TRY(db::kv_get_int(c, colon_key("flock_queued:", f.id, vorlen_id)));
      fs.progress = VORLEN_TRY(db::kv_get_int(c, colon_key("flock_progress:", f.id, vorlen_id)));
      fs.turns = f.turns;
      fs.auto_feed = VORLEN_TRY(db::kv_get_int(c, colon_key("flock_auto:", f.id, vorlen_id))) == 1;
      v.flocks.push_back(std::move(fs));
    }

    for (std::string_view boat : kBoats) {
      if (count_of(counts, boat) < 1) continue;
      v.boats[std::string(boat)] =
          VORLEN_TRY(db::kv_get_int(c, colon_key("boat:", boat, vorlen_id)));
    }

    v.catches = VORLEN_TRY(db::kv_get_int(c, colon_key("catches", vorlen_id)));
    v.era_name = std::string(kEraNames[v.era - 1]);
    if (v.era < 5) v.next_landmark = std::string(kEraLandmarks[v.era - 1]);
    v.coppice = VORLEN_TRY(db::kv_get_int(c, colon_key("coppice", vorlen_id)));
    v.felled = VORLEN_TRY(db::kv_get_int(c, colon_key("felled", vorlen_id)));
    v.quarry = VORLEN_TRY(db::kv_get_int(c, colon_key("quarry", vorlen_id)));
    v.quarried = VORLEN_TRY(db::kv_get_int(c, colon_key("quarried", vorlen_id)));
    v.dock_wait = VORLEN_TRY(db::kv_get_int(c, colon_key("dock_wait", vorlen_id)));

    v.dock_next = dock_wait_needed(vorlen_id, v.catches);

    v.finds = VORLEN_TRY(db::finds_of(c, vorlen_id));
  }

  v.patch_plan = VORLEN_TRY(patch_plan_of(c, vorlen_id));
  return v;
}

namespace {

std::string pantry_key(std::int64_t vorlen_id) { return "pantry:" + std::to_string(vorlen_id); }

// The view, with the entry's text as it stands and as it is to be.
Result<Pantry> pantry_reads(db::Connection& c, std::int64_t vorlen_id,
                            std::optional<std::string>& stored, std::string& entry) {
  Pantry p;
  p.vorlen_id = vorlen_id;
  stored = VORLEN_TRY(db::kv_get(c, pantry_key(vorlen_id)));
  p.rations = rations_of(stored);
  entry = shortest_decimal(p.rations) + "|" + std::to_string(now_seconds());
  p.turns_today = VORLEN_TRY(db::day_counts(c, vorlen_id, today())).turns;
  p.library_notes = VORLEN_TRY(db::library_count(c, vorlen_id));
  p.hungry = false;
  p.animals = {"chicken", "chicken", "sheep"};
  return p;
}

}  // namespace

Result<Pantry> pantry_view(db::Connection& c, std::int64_t vorlen_id) {
  std::optional<std::string> stored;
  std::string entry;
  Pantry p = VORLEN_TRY(pantry_reads(c, vorlen_id, stored, entry));
  VORLEN_TRY(db::kv_set(c, pantry_key(vorlen_id), entry));
  return p;
}

Result<Pantry> read_pantry(db::Connection& c, std::int64_t vorlen_id, bool& entry_changes) {
  std::optional<std::string> stored;
  std::string entry;
  Pantry p = VORLEN_TRY(pantry_reads(c, vorlen_id, stored, entry));
  entry_changes = stored != entry;
  return p;
}

Result<bool> deliver_cart(db::Connection& c, const db::Cart& cart) {
  // The mark and the goods go together, and only the call that changed the
  // mark adds the goods: a second snapshot that listed the same cart finds
  // it delivered and adds nothing.
  auto sp = VORLEN_TRY(db::Savepoint::begin(c, "deliver_cart"));
  // Goods the stores could not count on top of what they hold (no cart the
  // program sends carries such, only a file from elsewhere) leave the cart
  // under way and shown, rather than failing every snapshot.
  if (VORLEN_TRY(db::first_without_room(c, cart.to, cart.goods))) return false;
  std::int64_t changed =
      VORLEN_TRY(c.execute("UPDATE carts SET delivered=1 WHERE id=? AND delivered=0", {cart.id}));
  if (changed == 1) {
    for (const auto& [good, count] : cart.goods) VORLEN_TRY(db::add_stock(c, cart.to, good, count));
  }
  VORLEN_TRY(sp.release());
  return changed == 1;
}

Result<std::int64_t> deliver_arrived_carts(db::Connection& c) {
  std::int64_t now = now_millis();
  std::vector<db::Cart> carts = VORLEN_TRY(db::carts_under_way(c));
  std::int64_t delivered = 0;
  for (const db::Cart& cart : carts) {
    if (cart.arrives_at > now) continue;
    if (VORLEN_TRY(deliver_cart(c, cart))) ++delivered;
  }
  return delivered;
}

std::vector<std::string> construction_shortfall(const GoodsList& cost, const Goods& progress) {
  std::vector<std::string> out;
  for (const auto& [good, n] : cost) {
    auto it = progress.find(good);
    std::int64_t put = it == progress.end() ? 0 : it->second;
    if (put < n) out.push_back(std::to_string(n - put) + " " + good);
  }
  return out;
}

Result<std::optional<ConstructionView>> current_construction(db::Connection& c,
                                                             std::int64_t vorlen_id) {
  auto row = VORLEN_TRY(c.query_opt(
      "SELECT thing, placement_id, plan_id FROM construction WHERE vorlen_id=?", {vorlen_id}));
  if (!row) return std::optional<ConstructionView>();
  ConstructionView v;
  v.thing = VORLEN_TRY(row->get<std::string>(0));
  auto placement_id = VORLEN_TRY(row->get<std::optional<std::int64_t>>(1));
  v.plan_id = VORLEN_TRY(row->get<std::optional<std::int64_t>>(2));

  const Thing* thing = thing_by_name(v.thing);
  if (!thing) return Error("unknown project " + v.thing);

  if (placement_id) {
    // A placement that no longer reads back leaves the project unplaced.
    auto placement = placement_by_id(c, *placement_id);
    if (placement) v.placement = std::move(placement).value();
  }
  v.progress = VORLEN_TRY(db::landmark_progress(c, vorlen_id, v.thing));
  v.cost = cost_of(*thing);

  if (needs_place(thing->kind) && !v.placement) {
    v.waiting = "place it in the village first";
  } else {
    auto missing = construction_shortfall(v.cost, v.progress);
    if (!missing.empty()) {
      std::string text = "waiting for ";
      for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
      v.waiting = std::move(text);
    }
  }
  return std::optional<ConstructionView>(std::move(v));
}

Result<Placement> placement_by_id(db::Connection& c, std::int64_t id) {
  auto row = VORLEN_TRY(c.query_one(std::string(kPlacementColumns) + "WHERE id=?", {id}));
  return placement_from_row(row);
}

Result<std::vector<Placement>> placements_of(db::Connection& c, std::int64_t vorlen_id) {
  return c.query_map<Placement>(std::string(kPlacementColumns) + "WHERE vorlen_id=? ORDER BY id",
                                {vorlen_id}, placement_from_row);
}

Result<std::vector<Reserve>> list_reserves(db::Connection& c, std::int64_t vorlen_id) {
  return c.query_map<Reserve>(
      "SELECT resource, fixed, percent FROM reserves WHERE vorlen_id=? ORDER BY resource",
      {vorlen_id}, [](const db::Row& r) -> Result<Reserve> {
        Reserve v;
        v.resource = VORLEN_TRY(r.get<std::string>(0));
        v.fixed = VORLEN_TRY(r.get<std::int64_t>(1));
        v.percent = VORLEN_TRY(r.get<double>(2));
        return v;
      });
}

Result<std::vector<UnplacedThing>> built_counts(db::Connection& c, std::int64_t vorlen_id) {
  std::vector<UnplacedThing> out;
  auto counts = VORLEN_TRY(
      c.query_all("SELECT kind, count FROM buildings WHERE vorlen_id=? AND count>0 ORDER BY kind",
                  {vorlen_id}));
  std::map<std::string, std::int64_t, std::less<>> placed;
  auto placed_rows = VORLEN_TRY(c.query_all(
      "SELECT thing, count(*) FROM placements WHERE vorlen_id=? AND status='built' GROUP BY thing",
      {vorlen_id}));
  for (const db::Row& r : placed_rows) {
    placed[VORLEN_TRY(r.get<std::string>(0))] = VORLEN_TRY(r.get<std::int64_t>(1));
  }
  for (const db::Row& r : counts) {
    std::string kind = VORLEN_TRY(r.get<std::string>(0));
    std::int64_t count = VORLEN_TRY(r.get<std::int64_t>(1));
    const Thing* thing = thing_by_name(kind);
    if (!thing || !needs_place(thing->kind)) continue;
    auto it = placed.find(kind);
    std::int64_t done = it == placed.end() ? 0 : it->second;
    for (std::int64_t i = done; i < count; ++i) out.push_back({kind, std::nullopt});
  }
  // The placed agents are gathered once, not looked for agent by agent
  // (placements has no index on agent_id); NULLs stay out of the list, or
  // NOT IN would keep no agent at all.
  auto cottages = VORLEN_TRY(c.query_all(
      "SELECT id FROM agents WHERE vorlen_id=? AND removed_at IS NULL AND is_mayor=0 AND placed<>0 "
      "AND id NOT IN (SELECT agent_id FROM placements WHERE agent_id IS NOT NULL) ORDER BY id",
      {vorlen_id}));
  for (const db::Row& r : cottages) out.push_back({"cottage", VORLEN_TRY(r.get<std::int64_t>(0))});
  return out;
}

Result<std::optional<std::string>> shared_construction(
    db::Connection& c, std::int64_t vorlen_id, const std::optional<ConstructionView>& current) {
  std::optional<std::string> shared =
      VORLEN_TRY(db::kv_get(c, colon_key("construction_shared", vorlen_id)));
  if (shared && current && current->thing == *shared) return shared;
  return std::optional<std::string>();
}

Plan plan_from_row(const db::Row& r) {
  Plan p;
  p.id = r.get<std::int64_t>(0).value_or(0);
  p.vorlen_id = r.get<std::int64_t>(1).value_or(0);
  p.kind = r.get<std::string>(2).value_or("");
  p.what = r.get<std::string>(3).value_or("");
  // A damaged detail shows as an empty object rather than failing the board.
  p.detail = try_parse_json(r.get<std::string>(4).value_or("")).value_or(Json::object());
  p.note = r.get<std::string>(5).value_or("");
  p.by = r.get<std::string>(6).value_or("");
  p.status = r.get<std::string>(7).value_or("");
  p.waiting = r.get<std::optional<std::string>>(8).value_or(std::nullopt);
  p.created_at = r.get<std::string>(9).value_or("");
  if (p.kind == "building") {
    if (const Thing* t = thing_by_name(p.what)) p.cost = t->cost;
  }
  return p;
}

Result<std::vector<Plan>> query_plans(db::Connection& c, PlanQuery which, std::int64_t value) {
  // The two conditions are fixed texts; only the value is a parameter.
  std::string_view condition =
      which == PlanQuery::by_id
          ? "id=?1"
          : "vorlen_id=?1 AND (status IN ('planned','approved') OR id IN (SELECT id FROM plans "
            "WHERE vorlen_id=?1 AND status IN ('built','dropped') ORDER BY id DESC LIMIT 6))";
  return c.query_map<Plan>(
      "SELECT id,vorlen_id,kind,what,detail,note,by,status,waiting,created_at FROM plans WHERE " +
          std::string(condition) + " ORDER BY id DESC",
      {value}, [](const db::Row& r) -> Result<Plan> { return plan_from_row(r); });
}

Result<std::vector<Plan>> plan_board(db::Connection& c, std::int64_t vorlen_id) {
  return query_plans(c, PlanQuery::board, vorlen_id);
}

}  // namespace vorlen::rpc
