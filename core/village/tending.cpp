// Flocks, the patch plan, celebrations, outings, charters and landscape
// seeds; see tending.h.
#include "core/village/tending.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/state/state.h"
#include "core/village/lock.h"
#include "core/village/making.h"
#include "core/village/rules.h"
#include "core/village/tick.h"
#include "core/vorlen/founding.h"

namespace vorlen::village {

namespace {

using founding::colon_key;

constexpr std::int64_t kMaxFeedings = 100;
constexpr std::int64_t kSeedRange = 999999;

const rpc::Flock *flock_by_id(std::string_view id) {
  for (const rpc::Flock &f : rpc::flock_kinds()) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

const rpc::FestivalKind *festival_by_id(std::string_view id) {
  for (const rpc::FestivalKind &f : rpc::festival_kinds()) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

struct BoatFinds {
  std::string_view boat;
  std::vector<std::string_view> finds;
};
const std::vector<BoatFinds> &boat_finds() {
  static const std::vector<BoatFinds> list = {
      {"rowing_skiff",
       {"a spiral whelk shell", "a pink scallop", "a cowrie", "a sand dollar", "a razor shell",
        "a periwinkle", "a watercolour of the cove at dawn", "a mermaid's purse",
        "sea glass, green", "sea glass, blue", "a limpet", "a cockle"}},
      {"coastal_sailboat",
       {"a herringbone weave", "a wave-and-gull pattern", "a lighthouse stripe",
        "a compass-rose quilt square", "a view of the sea stacks", "a fisherman's knot",
        "a starry-night pattern", "a view of the far cliffs"}},
  };
  return list;
}

}  // namespace

std::string keepsake_date(std::int64_t unix_seconds) {
  static constexpr const char *kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return std::to_string(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " +
         std::to_string(tm.tm_year + 1900);
}

Status feed_flock(CoreState &state, std::int64_t s, std::string_view flock_id, std::int64_t times) {
  const rpc::Flock *flock = flock_by_id(flock_id);
  if (!flock) return refuse("there's no flock called " + echo_text(flock_id));
  VillageLock held = lock_village(state, s);
  if (!VORLEN_TRY(is_built(state, s, flock->at)))
    return refuse("that needs a " + thing_name(flock->at));
  times = std::clamp<std::int64_t>(times, 1, kMaxFeedings);
  std::string key = colon_key("flock_queued:" + std::string(flock->id), s);
  // The feedings enter the queue with their payment: a tick that works one
  // off in between cannot be undone by a stale count.
  VORLEN_TRY(in_transaction(state, "feed_flock", [&](db::Connection &c) -> Status {
    if (!VORLEN_TRY(db::spend_stock(c, s, times_list(flock->feed, times)))) {
      return refuse("the stores haven't enough feed for that");
    }
    std::int64_t queued = VORLEN_TRY(db::kv_get_int(c, key));
    return db::kv_set_int(c, key, queued + times);
  }));
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Status flock_auto(CoreState &state, std::int64_t s, std::string_view flock_id, bool on) {
  const rpc::Flock *flock = flock_by_id(flock_id);
  if (!flock) return refuse("there's no flock called " + echo_text(flock_id));
  VillageLock held = lock_village(state, s);
  {
    auto db = state.lock_db();
    VORLEN_TRY(
        db::kv_set_int(*db, colon_key("flock_auto:" + std::string(flock->id), s), on ? 1 : 0));
  }
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Status set_patch_plan(CoreState &state, std::int64_t s, const std::vector<std::string> &crops) {
  if (static_cast<std::int64_t>(crops.size()) != kPatchSpaces) {
    return refuse("the Grain Patch has " + std::to_string(kPatchSpaces) + " spaces");
  }
  std::string joined;
  for (const std::string &crop : crops) {
    bool known = std::any_of(std::begin(kCrops), std::end(kCrops),
                             [&](const Crop &k) { return k.id == crop; });
    if (!known) return refuse("the Grain Patch can't grow " + echo_text(crop));
    joined += (joined.empty() ? "" : ",") + crop;
  }
  VillageLock held = lock_village(state, s);
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::kv_set(*db, colon_key("patch_plan", s), joined));
  }
  VORLEN_TRY(sow_grain_patch(state, s));
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Status hold_festival(CoreState &state, std::int64_t s, std::string_view festival_id) {
  const rpc::FestivalKind *festival = festival_by_id(festival_id);
  if (!festival) return refuse("there's no festival called " + echo_text(festival_id));
  std::string name(festival->name);
  VillageLock held = lock_village(state, s);
  for (const std::string &need : festival->needs) {
    if (!VORLEN_TRY(is_built(state, s, need))) {
      return refuse("a " + name + " needs a " + thing_name(need));
    }
  }
  std::string key = colon_key("festival", s);
  std::int64_t now = now_seconds();
  VORLEN_TRY(in_transaction(state, "festival", [&](db::Connection &c) -> Status {
    if (VORLEN_TRY(db::kv_get(c, key))) return refuse("there's a celebration on already");
    if (!VORLEN_TRY(db::spend_stock(c, s, festival->cost))) {
      return refuse("the stores haven't enough for a " + name);
    }
    VORLEN_TRY(db::kv_set(c, key, std::string(festival->id) + "|" + std::to_string(now)));
    VORLEN_TRY(db::add_find(c, s, "a keepsake from the " + name + " of " + keepsake_date(now)));
    return ok_status();
  }));
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Status end_festival(CoreState &state, std::int64_t s) {
  VillageLock held = lock_village(state, s);
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::kv_delete(*db, colon_key("festival", s)));
  }
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Result<std::string> go_on_outing(CoreState &state, std::int64_t s, std::string_view boat) {
  const BoatFinds *kind = nullptr;
  for (const BoatFinds &b : boat_finds()) {
    if (b.boat == boat) kind = &b;
  }
  if (!kind) return refuse("go out in the rowing skiff or the coastal sailboat");
  VillageLock held = lock_village(state, s);
  if (!VORLEN_TRY(is_built(state, s, kind->boat))) {
    std::string spoken(kind->boat);
    std::replace(spoken.begin(), spoken.end(), '_', ' ');
    return refuse("the village has no " + spoken);
  }
  std::string key = colon_key("boat:" + std::string(kind->boat), s);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() %
               1000000000;
  std::string found =
      VORLEN_TRY(in_transaction(state, "outing", [&](db::Connection &c) -> Result<std::string> {
        std::int64_t n = VORLEN_TRY(db::kv_get_int(c, key));
        if (n < kBoatReady) {
          return refuse("the boat is ready again after " + std::to_string(kBoatReady - n) +
                        " more finished turns");
        }
        VORLEN_TRY(db::kv_set_int(c, key, 0));
        auto known = VORLEN_TRY(db::finds_of(c, s));
        std::vector<std::string_view> candidates;
        for (std::string_view f : kind->finds) {
          if (std::find(known.begin(), known.end(), f) == known.end()) candidates.push_back(f);
        }
        if (candidates.empty()) return std::string("a quiet afternoon on the water");
        std::string pick(candidates[static_cast<std::size_t>(nanos) % candidates.size()]);
        VORLEN_TRY(db::add_find(c, s, pick));
        return pick;
      }));
  state.emit_event(rpc::roads_event());
  return found;
}

Status grant_charter(CoreState &state, std::int64_t s, std::int64_t target) {
  if (target == s) return refuse("a charter is for another of your villages");
  {
    auto db = state.lock_db();
    auto all = VORLEN_TRY(db::list_vorlens(*db));
    bool exists =
        std::any_of(all.begin(), all.end(), [&](const auto &v) { return v.id == target; });
    if (!exists) return refuse("there's no such village");
  }
  // Settlements are never deleted: the target still stands once locked.
  VillageLock held = lock_villages(state, s, target);
  const rpc::Thing *charter = rpc::thing_by_name("village_charter");
  if (standing_era(state, s) < charter->era) return refuse("charters come with the Realm era");
  bool gave_back = false;
  VORLEN_TRY(in_transaction(state, "charter", [&](db::Connection &c) -> Status {
    if (VORLEN_TRY(db::building_count(c, target, "meeting_hall")) > 0) {
      return refuse("that village has its Meeting Hall already");
    }
    if (!VORLEN_TRY(db::spend_stock(c, s, charter->cost))) {
      return refuse("a charter needs 120 hay, 24 bread, 12 cloth and a founding boat");
    }
    gave_back = VORLEN_TRY(withdraw_landmark_in(c, target, "meeting_hall")).has_value();
    VORLEN_TRY(db::add_buildings(c, target, "meeting_hall"));
    // A hall the target was building as its project is done with it: left
    // open, the project would take the target's goods for a second hall.
    VORLEN_TRY(close_project(c, target, "meeting_hall"));
    return db::add_buildings(c, s, "village_charter");
  }));
  if (gave_back) state.emit_event(rpc::roads_event());
  state.emit_event(rpc::roads_event());
  return ok_status();
}

Result<std::int64_t> random_landscape_seed() {
  std::string bytes = VORLEN_TRY(random_bytes(4));
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return static_cast<std::int64_t>(v % kSeedRange) + 1;
}

}  // namespace vorlen::village
