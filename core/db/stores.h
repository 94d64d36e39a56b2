// The village's stores: stock, buildings by kind, landmark progress, finds,
// plantings, savings and the daily growth records.
//
// The decisions made here are the all-or-nothing payment of a list of
// resources, the growth caps and ripe thresholds of the crops, and how
// `Stock` is assembled. Every other rule of the game (costs, yields, when a
// landmark is complete) is the village's. Stock amounts have no lower bound
// in the table; `spend_stock` is what keeps payments from going below zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/goods.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// One settlement's stores as `load_stores` assembles them.
struct Stock {
  std::int64_t vorlen_id = 0;
  std::int64_t lumber = 0;
  std::int64_t stone = 0;
  std::int64_t hay = 0;
  std::int64_t wheat = 0;
  std::int64_t seed_grain = 0;
  std::int64_t seed_tree = 0;
  std::int64_t grain = 0;  // plantings of kind "grain", not a stock row
  std::int64_t tree = 0;   // plantings of kind "tree", not a stock row
  std::int64_t prompt = 0;
  std::int64_t fish = 0;
  std::int64_t coin = 0;
  double saved_today = 0;
  double saved_total = 0;
  Goods other;  // every other resource held, amount not 0

  // The fields in order, then one key per `other` entry at the same level.
  // An `other` name equal to a field's key is left out: the field wins.
  OrderedJson to_json() const;
};

// The amount held of a resource: the nine named stock fields, else `other`,
// else 0. Never the planting counts `grain` and `tree`.
std::int64_t stock_amount(const Stock& s, std::string_view resource);

// A crop kind of the fields and the growth at which it is ripe, which is also
// its growth cap.
struct CropKind {
  std::string_view kind;
  std::int64_t ripe_growth;
};
// grain 60, meadow 60, flax 80, always in this order.
inline constexpr CropKind kCropKinds[] = {{"grain", 60}, {"meadow", 60}, {"flax", 80}};
// The ripe growth of a kind; 150 for a kind outside the crop table.
std::int64_t ripe_growth(std::string_view kind);

// One `plantings` row as listed.
struct Planting {
  std::int64_t id = 0;
  std::int64_t vorlen_id = 0;
  std::string kind;
  std::int64_t growth = 0;
  std::int64_t ripe = 0;

  OrderedJson to_json() const;
};

struct BuildingCount {
  std::int64_t vorlen_id = 0;
  std::string kind;
  std::int64_t count = 0;
};

// Stock.
Result<Stock> load_stores(Connection& c, std::int64_t vorlen_id);
// Every stock row of the settlement, zero and negative amounts included.
Result<Goods> stock_of(Connection& c, std::int64_t vorlen_id);
// Adds (or with a negative amount subtracts); a missing row is created. A
// sum past the integer range is refused with `no_room_text`, carrying
// `NoRoom`, the row as it was.
Status add_stock(Connection& c, std::int64_t vorlen_id, std::string_view resource,
                 std::int64_t amount);
// "the stores can't hold that many " and the resource.
std::string no_room_text(std::string_view resource);
// What the refusal of a sum past the integer range carries, so that a
// caller settling many records can leave that one as it is and go on.
struct NoRoom {
  std::string resource;
};
// Whether `e` is that refusal.
bool is_no_room(const Error& e);
// The first good, in name order, whose amount added to what the settlement
// holds would pass the integer range; none when every one fits.
Result<std::optional<std::string>> first_without_room(Connection& c, std::int64_t vorlen_id,
                                                      const Goods& goods);
// Pays every entry or nothing: amounts are added up per resource and
// compared with the stores, and the check and the payment run in one
// transaction (a savepoint when the caller has one open). False when the
// stores hold too little; a negative amount is an error. Nothing is written
// unless everything is paid.
Result<bool> spend_stock(Connection& c, std::int64_t vorlen_id,
                         const std::vector<std::pair<std::string, std::int64_t>>& cost);
// Adds lumber; 0 writes nothing.
Status add_lumber(Connection& c, std::int64_t vorlen_id, std::int64_t amount);

// Buildings.
Result<std::int64_t> building_count(Connection& c, std::int64_t vorlen_id, std::string_view kind);
// The kind's count grows by one.
Status add_buildings(Connection& c, std::int64_t vorlen_id, std::string_view kind);
// Every settlement's kinds with a count above 0.
Result<std::vector<BuildingCount>> all_buildings(Connection& c);

// Landmark progress.
Status add_landmark_progress(Connection& c, std::int64_t vorlen_id, std::string_view landmark,
                             std::string_view resource, std::int64_t amount);
// What was delivered toward the landmark, positive amounts only.
Result<Goods> landmark_progress(Connection& c, std::int64_t vorlen_id, std::string_view landmark);
Status clear_landmark_progress(Connection& c, std::int64_t vorlen_id, std::string_view landmark);

// Finds.
// True when the find was new to the settlement.
Result<bool> add_find(Connection& c, std::int64_t vorlen_id, std::string_view find);
// Earliest first.
Result<std::vector<std::string>> finds_of(Connection& c, std::int64_t vorlen_id);

// Plantings.
Status insert_planting(Connection& c, std::int64_t vorlen_id, std::string_view kind);
Result<std::int64_t> planting_count(Connection& c, std::int64_t vorlen_id, std::string_view kind);
// Every settlement's plantings, oldest first.
Result<std::vector<Planting>> all_plantings(Connection& c);
// Grows the settlement's crops by `growth`, each kind up to its cap.
Status grow_crops(Connection& c, std::int64_t vorlen_id, std::int64_t growth);
// Removes the settlement's ripe crops; (kind, plantings removed) for each kind
// with at least one, in crop order. All kinds or none are removed.
Result<std::vector<std::pair<std::string, std::int64_t>>> harvest_crops(Connection& c,
                                                                        std::int64_t vorlen_id);

// Savings and growth days.
// Adds to today's savings; an amount not above 0 (or not a number) writes
// nothing.
Status add_savings(Connection& c, std::int64_t vorlen_id, double saved);
// Replaces the day's record.
Status save_growth_day(Connection& c, std::int64_t vorlen_id, std::string_view day,
                       std::string_view data);
// (day, data), newest day first, at most `limit`.
Result<std::vector<std::pair<std::string, std::string>>> growth_days(Connection& c,
                                                                     std::int64_t vorlen_id,
                                                                     std::int64_t limit);

}  // namespace vorlen::db
