// The village tick and the sowing of the Grain Patch; see tick.h.
#include "core/village/tick.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "core/base/registered.h"
#include "core/base/time.h"
#include "core/db/calls.h"
#include "core/db/kv.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_catalog.h"
#include "core/rpc/snapshot_village.h"
#include "core/state/state.h"
#include "core/village/lock.h"
#include "core/village/rules.h"
#include "core/vorlen/founding.h"
#include "core/work/rewards.h"

namespace vorlen::village {

namespace {

using founding::colon_key;

constexpr std::string_view kBoats[] = {"rowing_skiff", "coastal_sailboat"};
constexpr std::int64_t kCoppiceCycles = 10;
constexpr std::int64_t kCoppiceLogs = 4;
constexpr std::int64_t kQuarryCycles = 3;
// The first ten turns of a day count six times.
constexpr std::int64_t kBusyTurns = 10;
constexpr std::int64_t kBusyCycles = 6;

constinit Registered<TickFollowers> g_followers;

TickFollowers followers() { return g_followers.get(); }

// "turn_tokens:<agent>" as an unsigned decimal; anything else counts 0.
std::uint64_t unsigned_tokens(const std::optional<std::string> &text) {
  if (!text || text->empty() || text->size() > 20) return 0;
  std::uint64_t v = 0;
  for (char ch : *text) {
    if (ch < '0' || ch > '9') return 0;
    std::uint64_t next = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (next / 10 != v) return 0;  // beyond 64 bits
    v = next;
  }
  return v;
}

// Cycle step 1: growth, harvest and the harvest's products together.
Status crops_cycle(db::Connection &c, std::int64_t s, std::int64_t growth) {
  VORLEN_TRY(db::grow_crops(c, s, growth));
  auto harvested = VORLEN_TRY(db::harvest_crops(c, s));
  for (const auto &[kind, removed] : harvested) {
    for (const Crop &crop : kCrops) {
      if (crop.id == kind)
        VORLEN_TRY(db::add_stock(c, s, crop.product, crop.per_planting * removed));
    }
  }
  return ok_status();
}

Result<std::int64_t> add_to_counter(db::Connection &c, const std::string &key, std::int64_t n) {
  std::int64_t v = VORLEN_TRY(db::kv_get_int(c, key)) + n;
  VORLEN_TRY(db::kv_set_int(c, key, v));
  return v;
}

// Cycle steps 3 to 7: coppice, quarry, dock, flocks and boats.
Status producers_cycle(db::Connection &c, std::int64_t s) {
  // Coppice, a starter: always there.
  std::string coppice = colon_key("coppice", s);
  std::int64_t felled = VORLEN_TRY(db::kv_get_int(c, coppice)) + 1;
  if (felled >= kCoppiceCycles) {
    VORLEN_TRY(db::add_stock(c, s, "lumber", kCoppiceLogs));
    VORLEN_TRY(add_to_counter(c, colon_key("felled", s), 1));
    felled = 0;
  }
  VORLEN_TRY(db::kv_set_int(c, coppice, felled));

  if (VORLEN_TRY(db::building_count(c, s, "quarry")) > 0) {
    std::string quarry = colon_key("quarry", s);
    std::int64_t q = VORLEN_TRY(db::kv_get_int(c, quarry)) + 1;
    if (q >= kQuarryCycles) {
      VORLEN_TRY(db::add_stock(c, s, "stone", 1));
      VORLEN_TRY(add_to_counter(c, colon_key("quarried", s), 1));
      q = 0;
    }
    VORLEN_TRY(db::kv_set_int(c, quarry, q));
  }

  if (VORLEN_TRY(db::building_count(c, s, "dock")) > 0) {
    std::string catches_key = colon_key("catches", s);
    std::string wait_key = colon_key("dock_wait", s);
    std::int64_t catches = VORLEN_TRY(db::kv_get_int(c, catches_key));
    std::int64_t wait = VORLEN_TRY(db::kv_get_int(c, wait_key)) + 1;
    if (wait >= rpc::dock_wait_needed(s, catches)) {
      bool net = catches % 4 == 3 && VORLEN_TRY(db::building_count(c, s, "fishing_net")) > 0;
      VORLEN_TRY(db::add_stock(c, s, "fish", net ? 2 : 1));
      VORLEN_TRY(db::kv_set_int(c, catches_key, catches + 1));
      wait = 0;
    }
    VORLEN_TRY(db::kv_set_int(c, wait_key, wait));
  }

  for (const rpc::Flock &flock : rpc::flock_kinds()) {
    if (VORLEN_TRY(db::building_count(c, s, flock.at)) < 1) continue;
    std::string queued_key = colon_key("flock_queued:" + std::string(flock.id), s);
    std::string progress_key = colon_key("flock_progress:" + std::string(flock.id), s);
    std::int64_t queued = VORLEN_TRY(db::kv_get_int(c, queued_key));
    if (queued <= 0) {
      bool fed = false;
      if (VORLEN_TRY(db::kv_get_int(c, colon_key("flock_auto:" + std::string(flock.id), s))) == 1) {
        fed = VORLEN_TRY(db::spend_stock(c, s, flock.feed));
      }
      if (!fed) {
        VORLEN_TRY(db::kv_set_int(c, queued_key, 0));
        continue;
      }
      // The feeding paid for is remembered with its payment, so the next
      // cycle works it off instead of paying again.
      queued = 1;
      VORLEN_TRY(db::kv_set_int(c, queued_key, queued));
    }
    std::int64_t progress = VORLEN_TRY(db::kv_get_int(c, progress_key));
    if (progress + 1 < flock.turns) {
      VORLEN_TRY(db::kv_set_int(c, progress_key, progress + 1));
      continue;
    }
    for (const auto &[good, n] : flock.gives) VORLEN_TRY(db::add_stock(c, s, good, n));
    VORLEN_TRY(db::kv_set_int(c, progress_key, 0));
    VORLEN_TRY(db::kv_set_int(c, queued_key, queued - 1));
  }

  for (std::string_view boat : kBoats) {
    if (VORLEN_TRY(db::building_count(c, s, boat)) < 1) continue;
    std::string key = colon_key("boat:" + std::string(boat), s);
    std::int64_t n = VORLEN_TRY(db::kv_get_int(c, key));
    if (n < kBoatReady) VORLEN_TRY(db::kv_set_int(c, key, n + 1));
  }
  return ok_status();
}

Status run_cycle(CoreState &state, std::int64_t s, std::int64_t growth) {
  VORLEN_TRY(in_transaction(state, "tick_crops",
                            [&](db::Connection &c) { return crops_cycle(c, s, growth); }));
  VORLEN_TRY(sow_grain_patch(state, s));
  return in_transaction(state, "tick_producers",
                        [&](db::Connection &c) { return producers_cycle(c, s); });
}

}  // namespace

void set_tick_followers(TickFollowers f) { g_followers.set(std::move(f)); }

std::int64_t cycle_growth(std::uint64_t tokens, double credit) {
  double n = 10;
  if (tokens > 4000) {
    double steps = std::floor(2.0 * std::log2(static_cast<double>(tokens) / 4000.0));
    n = 10 + std::min(10.0, steps);
  }
  return std::llround(credit * n);
}

Result<db::Goods> village_tick(const std::shared_ptr<CoreState> &sp, std::int64_t agent_id,
                               std::optional<std::int64_t> turn_id, double credit) {
  CoreState &state = *sp;
  std::int64_t s = 0;
  {
    auto db = state.lock_db();
    s = VORLEN_TRY(db::agent_by_id(*db, agent_id)).vorlen_id;
  }
  VillageLock held = lock_village(state, s);

  db::Goods before;
  std::uint64_t tokens = 0;
  std::int64_t cycles = 1;
  VORLEN_TRY(in_transaction(state, "tick_count", [&](db::Connection &c) -> Status {
    before = VORLEN_TRY(db::stock_of(c, s));
    tokens = unsigned_tokens(VORLEN_TRY(db::kv_get(c, "turn_tokens:" + std::to_string(agent_id))));
    auto counts = VORLEN_TRY(db::add_day_counts(c, s, today(), {{"turns", 1}}));
    cycles = counts.turns <= kBusyTurns ? kBusyCycles : 1;
    double hay = static_cast<double>(cycles) * credit;
    if (turn_id) {
      return work::add_reward(c, s, "turn:" + std::to_string(*turn_id) + ":hay", "hay", hay,
                              turn_id);
    }
    std::int64_t whole = std::llround(hay);
    if (whole != 0) VORLEN_TRY(db::add_stock(c, s, "hay", whole));
    return ok_status();
  }));

  std::int64_t growth = cycle_growth(tokens, credit);
  for (std::int64_t i = 0; i < cycles; ++i) VORLEN_TRY(run_cycle(state, s, growth));

  db::Goods gains;
  {
    auto db = state.lock_db();
    for (const auto &[good, amount] : VORLEN_TRY(db::stock_of(*db, s))) {
      auto it = before.find(good);
      std::int64_t was = it == before.end() ? 0 : it->second;
      if (amount > was) gains[good] = amount - was;
    }
  }

  TickFollowers after = followers();
  if (after.advance_construction) {
    Status st = after.advance_construction(state, s);
    if (!st.ok())
      std::fprintf(stderr, "construction not advanced: %s\n", st.error().render().c_str());
  }
  if (after.catch_up_plans) {
    Status st = after.catch_up_plans(state, s);
    if (!st.ok()) std::fprintf(stderr, "plans not caught up: %s\n", st.error().render().c_str());
  }
  state.emit_event(rpc::roads_event());
  return gains;
}

Status sow_grain_patch(CoreState &state, std::int64_t s) {
  VillageLock held = lock_village(state, s);
  std::vector<std::string> plan;
  {
    auto db = state.lock_db();
    plan = VORLEN_TRY(rpc::patch_plan_of(*db, s));
  }
  // Each sowing is one transaction: counting, the seed and the planting. At
  // most one planting per space, so the loop ends within three sowings.
  for (std::int64_t round = 0; round < kPatchSpaces; ++round) {
    bool sown = VORLEN_TRY(in_transaction(state, "sow", [&](db::Connection &c) -> Result<bool> {
      std::map<std::string, std::int64_t, std::less<>> counts;
      std::int64_t total = 0;
      for (const Crop &crop : kCrops) {
        std::int64_t n = VORLEN_TRY(db::planting_count(c, s, crop.id));
        counts[std::string(crop.id)] = n;
        total += n;
      }
      if (total >= kPatchSpaces) return false;
      std::string crop;
      for (const std::string &entry : plan) {
        std::int64_t &left = counts[entry];
        if (left > 0) {
          --left;
          continue;
        }
        crop = entry;
        break;
      }
      if (crop.empty()) return false;
      if (!VORLEN_TRY(db::spend_stock(c, s, {{"seed_grain", 1}}))) return false;
      VORLEN_TRY(db::insert_planting(c, s, crop));
      return true;
    }));
    if (!sown) break;
  }
  return ok_status();
}

}  // namespace vorlen::village
