// The road trip of a message (road_trip.h). Each step takes the database
// lock for its own statements; the level check, its payment and the new
// level are one transaction, so a failure never takes goods without raising
// the road and two trips never pay twice for one level.
#include "core/tools/road_trip.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/db/roads.h"
#include "core/db/stores.h"
#include "core/db/text_hash.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::tools {

namespace {

struct RoadLevel {
  std::int64_t uses;
  std::int64_t stone;
  std::int64_t lumber;
};
// Levels 1 to 3: the uses a road needs and what the sender pays.
constexpr std::array<RoadLevel, 3> kRoadLevels = {{{15, 2, 0}, {60, 4, 2}, {150, 8, 4}}};

}  // namespace

Status travel_road(CoreState& core, std::int64_t from, std::int64_t to, std::string_view text) {
  std::int64_t a = std::min(from, to);
  std::int64_t b = std::max(from, to);
  VORLEN_TRY((*core.lock_db())
                 .execute("INSERT INTO roads(a,b,uses) VALUES(?,?,1) "
                          "ON CONFLICT(a,b) DO UPDATE SET uses=uses+1",
                          {a, b}));
  std::string print = db::text_hash(text);
  std::int64_t inserted = VORLEN_TRY(
      (*core.lock_db())
          .execute("INSERT OR IGNORE INTO road_prints(from_id, to_id, print) VALUES(?,?,?)",
                   {from, to, print}));
  if (inserted > 0 && work::is_substantive_message(text)) {
    VORLEN_TRY(db::add_stock(*core.lock_db(), from, "stone", 1));
  }
  // Reading the level, paying for the next one and raising it are one
  // transaction: two trips at a threshold cannot both pay for one level.
  auto db = core.lock_db();
  auto tx = VORLEN_TRY(db::Savepoint::begin(*db, "road_level"));
  auto [uses, level] = VORLEN_TRY(db::road_between(*db, from, to));
  if (level < 0 || level >= static_cast<std::int64_t>(kRoadLevels.size())) return ok_status();
  const RoadLevel& next = kRoadLevels[static_cast<std::size_t>(level)];
  if (uses < next.uses) return ok_status();
  std::vector<std::pair<std::string, std::int64_t>> cost = {{"stone", next.stone},
                                                            {"lumber", next.lumber}};
  bool paid = VORLEN_TRY(db::spend_stock(*db, from, cost));
  if (paid) VORLEN_TRY(db::set_road_level(*db, from, to, level + 1));
  return tx.release();
}

}  // namespace vorlen::tools
