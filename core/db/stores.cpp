// The village stores' statements; see stores.h.
//
// Payment is all-or-nothing: the amounts asked are added up per resource
// before they are compared with the stores (two entries of 3 lumber need 6),
// negative amounts are refused, and the check and the payment run inside one
// savepoint, so a failure part-way leaves nothing paid and no amount goes
// below zero through a payment. Harvesting likewise removes the ripe crops of
// every kind or of none, so a failure never loses crops the caller was not
// told about.
#include "core/db/stores.h"

#include <cmath>
#include <set>

#include "core/base/time.h"
#include "core/db/stores_internal.h"

namespace vorlen::db {

namespace {

// The JSON keys of Stock's fields, which `other` entries may not repeat.
const std::set<std::string, std::less<>>& stock_field_keys() {
  static const std::set<std::string, std::less<>> keys = {
      "vorlen_id", "lumber", "stone",  "hay",  "wheat", "seed_grain",  "seed_tree",
      "grain",     "tree",   "prompt", "fish", "coin",  "saved_today", "saved_total"};
  return keys;
}

// The stock field a named resource fills, or null for any other resource.
template <class S>
auto named_field(S& s, std::string_view r) -> decltype(&s.lumber) {
  if (r == "lumber") return &s.lumber;
  if (r == "stone") return &s.stone;
  if (r == "hay") return &s.hay;
  if (r == "wheat") return &s.wheat;
  if (r == "seed_grain") return &s.seed_grain;
  if (r == "seed_tree") return &s.seed_tree;
  if (r == "prompt") return &s.prompt;
  if (r == "fish") return &s.fish;
  if (r == "coin") return &s.coin;
  return nullptr;
}

Result<Goods> read_goods_rows(Connection& c, std::string_view sql,
                              const std::vector<Param>& params) {
  auto rows = VORLEN_TRY(c.query_all(sql, params));
  Goods out;
  for (const Row& r : rows) {
    auto name = VORLEN_TRY(r.get<std::string>(0));
    out[std::move(name)] = VORLEN_TRY(r.get<std::int64_t>(1));
  }
  return out;
}

}  // namespace

OrderedJson Stock::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["vorlen_id"] = vorlen_id;
  j["lumber"] = lumber;
  j["stone"] = stone;
  j["hay"] = hay;
  j["wheat"] = wheat;
  j["seed_grain"] = seed_grain;
  j["seed_tree"] = seed_tree;
  j["grain"] = grain;
  j["tree"] = tree;
  j["prompt"] = prompt;
  j["fish"] = fish;
  j["coin"] = coin;
  j["saved_today"] = saved_today;
  j["saved_total"] = saved_total;
  for (const auto& [name, amount] : other) {
    if (stock_field_keys().count(name)) continue;  // the field's key wins
    j[name] = amount;
  }
  return j;
}

std::int64_t stock_amount(const Stock& s, std::string_view resource) {
  if (const auto* f = named_field(s, resource)) return *f;
  auto it = s.other.find(resource);
  return it == s.other.end() ? 0 : it->second;
}

std::int64_t ripe_growth(std::string_view kind) {
  for (const CropKind& k : kCropKinds) {
    if (k.kind == kind) return k.ripe_growth;
  }
  return 150;
}

OrderedJson Planting::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["vorlen_id"] = vorlen_id;
  j["kind"] = kind;
  j["growth"] = growth;
  j["ripe"] = ripe;
  return j;
}

// ---- Stock ------------------------------------------------------------------

Result<Stock> load_stores(Connection& c, std::int64_t vorlen_id) {
  Stock s;
  s.vorlen_id = vorlen_id;
  auto rows =
      VORLEN_TRY(c.query_all("SELECT resource, amount FROM stock WHERE vorlen_id=?", {vorlen_id}));
  for (const Row& r : rows) {
    auto name = VORLEN_TRY(r.get<std::string>(0));
    auto amount = VORLEN_TRY(r.get<std::int64_t>(1));
    if (auto* f = named_field(s, name)) {
      *f = amount;
    } else if (amount != 0) {
      s.other[std::move(name)] = amount;
    }
  }
  auto plants = VORLEN_TRY(c.query_one(
      "SELECT COALESCE(SUM(kind='grain'), 0), COALESCE(SUM(kind='tree'), 0) FROM plantings "
      "WHERE vorlen_id=?",
      {vorlen_id}));
  s.grain = VORLEN_TRY(plants.get<std::int64_t>(0));
  s.tree = VORLEN_TRY(plants.get<std::int64_t>(1));
  auto saved = VORLEN_TRY(c.query_one(
      "SELECT COALESCE(SUM(CASE WHEN day=?2 THEN saved END), 0.0), COALESCE(SUM(saved), 0.0) "
      "FROM savings WHERE vorlen_id=?1",
      {vorlen_id, today()}));
  s.saved_today = VORLEN_TRY(saved.get<double>(0));
  s.saved_total = VORLEN_TRY(saved.get<double>(1));
  return s;
}

Result<Goods> stock_of(Connection& c, std::int64_t vorlen_id) {
  return read_goods_rows(c, "SELECT resource, amount FROM stock WHERE vorlen_id=?", {vorlen_id});
}

namespace {

// What the settlement holds of a resource; 0 without a row.
Result<std::int64_t> held_amount(Connection& c, std::int64_t vorlen_id, std::string_view resource) {
  return c.query_value<std::int64_t>(
      "SELECT COALESCE((SELECT amount FROM stock WHERE vorlen_id=?1 AND resource=?2), 0)",
      {vorlen_id, resource});
}

}  // namespace

std::string no_room_text(std::string_view resource) {
  return "the stores can't hold that many " + std::string(resource);
}

bool is_no_room(const Error& e) { return e.find<NoRoom>() != nullptr; }

Status add_stock(Connection& c, std::int64_t vorlen_id, std::string_view resource,
                 std::int64_t amount) {
  // SQLite keeps a sum past the integer range as a float, which no reader of
  // the stores takes back: the sum is made here, where it can be refused.
  std::int64_t sum = 0;
  if (__builtin_add_overflow(VORLEN_TRY(held_amount(c, vorlen_id, resource)), amount, &sum)) {
    return Error::with(no_room_text(resource), NoRoom{std::string(resource)});
  }
  VORLEN_TRY(
      c.execute("INSERT INTO stock(vorlen_id,resource,amount) VALUES(?1,?2,?3) "
                "ON CONFLICT(vorlen_id,resource) DO UPDATE SET amount=excluded.amount",
                {vorlen_id, resource, sum}));
  return ok_status();
}

Result<std::optional<std::string>> first_without_room(Connection& c, std::int64_t vorlen_id,
                                                      const Goods& goods) {
  for (const auto& [name, count] : goods) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(VORLEN_TRY(held_amount(c, vorlen_id, name)), count, &sum)) {
      return std::optional<std::string>(name);
    }
  }
  return std::optional<std::string>();
}

Result<bool> spend_stock(Connection& c, std::int64_t vorlen_id,
                         const std::vector<std::pair<std::string, std::int64_t>>& cost) {
  // What each resource costs in all; a total past the integer range is more
  // than any store can hold.
  Goods need;
  bool beyond_range = false;
  for (const auto& [resource, amount] : cost) {
    if (amount < 0) {
      return Error("cannot spend a negative amount: " + std::to_string(amount) + " " + resource);
    }
    std::int64_t& total = need[resource];
    if (__builtin_add_overflow(total, amount, &total)) beyond_range = true;
  }
  if (cost.empty()) return true;
  if (beyond_range) return false;

  auto sp = VORLEN_TRY(internal::Savepoint::begin(c, "spend_stock"));
  Stock held = VORLEN_TRY(load_stores(c, vorlen_id));
  for (const auto& [resource, total] : need) {
    if (stock_amount(held, resource) < total) return false;  // the savepoint rolls back
  }
  for (const auto& [resource, amount] : cost) {
    VORLEN_TRY(add_stock(c, vorlen_id, resource, -amount));
  }
  VORLEN_TRY(sp.release());
  return true;
}

Status add_lumber(Connection& c, std::int64_t vorlen_id, std::int64_t amount) {
  if (amount == 0) return ok_status();
  return add_stock(c, vorlen_id, "lumber", amount);
}

// ---- Buildings ------------------------------------------------------------------

Result<std::int64_t> building_count(Connection& c, std::int64_t vorlen_id, std::string_view kind) {
  return c.query_value<std::int64_t>(
      "SELECT COALESCE((SELECT count FROM buildings WHERE vorlen_id=?1 AND kind=?2), 0)",
      {vorlen_id, kind});
}

Status add_buildings(Connection& c, std::int64_t vorlen_id, std::string_view kind) {
  VORLEN_TRY(
      c.execute("INSERT INTO buildings(vorlen_id,kind,count) VALUES(?,?,?) "
                "ON CONFLICT(vorlen_id,kind) DO UPDATE SET count=count+excluded.count",
                {vorlen_id, kind, 1}));
  return ok_status();
}

Result<std::vector<BuildingCount>> all_buildings(Connection& c) {
  return c.query_map<BuildingCount>("SELECT vorlen_id, kind, count FROM buildings WHERE count > 0",
                                    {}, [](const Row& r) -> Result<BuildingCount> {
                                      BuildingCount b;
                                      b.vorlen_id = VORLEN_TRY(r.get<std::int64_t>(0));
                                      b.kind = VORLEN_TRY(r.get<std::string>(1));
                                      b.count = VORLEN_TRY(r.get<std::int64_t>(2));
                                      return b;
                                    });
}

// ---- Landmark progress ------------------------------------------------------------

Status add_landmark_progress(Connection& c, std::int64_t vorlen_id, std::string_view landmark,
                             std::string_view resource, std::int64_t amount) {
  VORLEN_TRY(c.execute(
      "INSERT INTO landmark_progress(vorlen_id,landmark,resource,amount) VALUES(?,?,?,?) "
      "ON CONFLICT(vorlen_id,landmark,resource) DO UPDATE SET amount=amount+excluded.amount",
      {vorlen_id, landmark, resource, amount}));
  return ok_status();
}

Result<Goods> landmark_progress(Connection& c, std::int64_t vorlen_id, std::string_view landmark) {
  return read_goods_rows(c,
                         "SELECT resource, amount FROM landmark_progress "
                         "WHERE vorlen_id=? AND landmark=? AND amount > 0",
                         {vorlen_id, landmark});
}

Status clear_landmark_progress(Connection& c, std::int64_t vorlen_id, std::string_view landmark) {
  VORLEN_TRY(c.execute("DELETE FROM landmark_progress WHERE vorlen_id=? AND landmark=?",
                       {vorlen_id, landmark}));
  return ok_status();
}

// ---- Finds --------------------------------------------------------------------------

Result<bool> add_find(Connection& c, std::int64_t vorlen_id, std::string_view find) {
  auto changed =
      VORLEN_TRY(c.execute("INSERT OR IGNORE INTO finds(vorlen_id, find, at) VALUES(?,?,?)",
                           {vorlen_id, find, now_rfc3339()}));
  return changed == 1;
}

Result<std::vector<std::string>> finds_of(Connection& c, std::int64_t vorlen_id) {
  return c.query_map<std::string>("SELECT find FROM finds WHERE vorlen_id=? ORDER BY at, rowid",
                                  {vorlen_id}, [](const Row& r) { return r.get<std::string>(0); });
}

// ---- Plantings --------------------------------------------------------------------------

Status insert_planting(Connection& c, std::int64_t vorlen_id, std::string_view kind) {
  VORLEN_TRY(c.execute("INSERT INTO plantings(vorlen_id, kind, planted_at) VALUES(?, ?, ?)",
                       {vorlen_id, kind, now_rfc3339()}));
  return ok_status();
}

Result<std::int64_t> planting_count(Connection& c, std::int64_t vorlen_id, std::string_view kind) {
  return c.query_value<std::int64_t>("SELECT COUNT(*) FROM plantings WHERE vorlen_id=? AND kind=?",
                                     {vorlen_id, kind});
}

Result<std::vector<Planting>> all_plantings(Connection& c) {
  return c.query_map<Planting>("SELECT id, vorlen_id, kind, growth FROM plantings ORDER BY id", {},
                               [](const Row& r) -> Result<Planting> {
                                 Planting p;
                                 p.id = VORLEN_TRY(r.get<std::int64_t>(0));
                                 p.vorlen_id = VORLEN_TRY(r.get<std::int64_t>(1));
                                 p.kind = VORLEN_TRY(r.get<std::string>(2));
                                 p.growth = VORLEN_TRY(r.get<std::int64_t>(3));
                                 p.ripe = ripe_growth(p.kind);
                                 return p;
                               });
}

Status grow_crops(Connection& c, std::int64_t vorlen_id, std::int64_t growth) {
  for (const CropKind& k : kCropKinds) {
    VORLEN_TRY(c.execute(
        "UPDATE plantings SET growth = MIN(growth + ?2, ?3) WHERE vorlen_id=?1 AND kind=?4",
        {vorlen_id, growth, k.ripe_growth, k.kind}));
  }
  return ok_status();
}

Result<std::vector<std::pair<std::string, std::int64_t>>> harvest_crops(Connection& c,
                                                                        std::int64_t vorlen_id) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto sp = VORLEN_TRY(internal::Savepoint::begin(c, "harvest_crops"));
  for (const CropKind& k : kCropKinds) {
    auto removed =
        VORLEN_TRY(c.execute("DELETE FROM plantings WHERE vorlen_id=? AND kind=? AND growth>=?",
                             {vorlen_id, k.kind, k.ripe_growth}));
    if (removed > 0) out.emplace_back(std::string(k.kind), removed);
  }
  VORLEN_TRY(sp.release());
  return out;
}

// ---- Savings and growth days --------------------------------------------------------------

Status add_savings(Connection& c, std::int64_t vorlen_id, double saved) {
  if (!(saved > 0)) return ok_status();  // also NaN
  VORLEN_TRY(
      c.execute("INSERT INTO savings(vorlen_id,day,saved) VALUES(?,?,?) "
                "ON CONFLICT(vorlen_id,day) DO UPDATE SET saved=saved+excluded.saved",
                {vorlen_id, today(), saved}));
  return ok_status();
}

Status save_growth_day(Connection& c, std::int64_t vorlen_id, std::string_view day,
                       std::string_view data) {
  VORLEN_TRY(
      c.execute("INSERT INTO growth_days(vorlen_id, day, data) VALUES(?, ?, ?) "
                "ON CONFLICT(vorlen_id, day) DO UPDATE SET data=excluded.data",
                {vorlen_id, day, data}));
  return ok_status();
}

Result<std::vector<std::pair<std::string, std::string>>> growth_days(Connection& c,
                                                                     std::int64_t vorlen_id,
                                                                     std::int64_t limit) {
  return c.query_map<std::pair<std::string, std::string>>(
      "SELECT day, data FROM growth_days WHERE vorlen_id=? ORDER BY day DESC LIMIT ?",
      {vorlen_id, limit}, [](const Row& r) -> Result<std::pair<std::string, std::string>> {
        auto day = VORLEN_TRY(r.get<std::string>(0));
        auto data = VORLEN_TRY(r.get<std::string>(1));
        return std::make_pair(std::move(day), std::move(data));
      });
}

}  // namespace vorlen::db
