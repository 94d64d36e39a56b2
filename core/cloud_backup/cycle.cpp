// The background cycle started at open; see cloud_backup.h.
//
// Every 20 seconds (counted from the end of the previous cycle's work) it
// looks whether the budget day has turned and then re-checks the budget
// once; in cycle 3 and every 180th after it (about a minute after start,
// then hourly) it uploads the settlement when the last accepted upload is
// more than 23 hours old or none is recorded. A failed scheduled upload is
// one line on standard error and is tried again at the next check.
#include <cstdio>
#include <thread>

#include "core/backup/backup.h"
#include "core/base/rfc3339.h"
#include "core/cloud_backup/cloud_backup.h"
#include "core/db/kv.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::cloud_backup {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void say_on_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  auto t = read_rfc3339(s);
  if (!t) return std::nullopt;
  std::int64_t seconds = days_from_civil(t->year, t->month, t->day) * 86400 + t->hour * 3600 +
                         t->minute * 60 + t->second - t->offset_seconds;
  return SysTime(std::chrono::seconds(seconds));
}

BackgroundCycle::BackgroundCycle(std::shared_ptr<CoreState> state, CycleWorld world)
    : state_(std::move(state)), world_(std::move(world)) {
  day_ = budget_day_now();
}

std::string BackgroundCycle::budget_day_now() {
  unsigned hour = current_settings(*state_).budget_reset_hour;
  return day_key(budget_day_start(local_time(world_.now()), hour));
}

bool BackgroundCycle::upload_due() {
  if (!load_backup_key(*state_)) return false;
  // A restore waiting for the next start owns the key's copy now.
  if (backup::restore_pending(state_->paths)) return false;
  Result<std::optional<std::string>> last = [&] {
    auto db = state_->lock_db();
    return db::kv_get(*db, kLastAtKey);
  }();
  if (!last || !*last) return true;
  auto at = parse_rfc3339(**last);
  if (!at) return true;
  return world_.now() - *at > kUploadEvery;
}

void BackgroundCycle::step() {
  ++counter_;
  std::string day = budget_day_now();
  if (day != day_) {
    day_ = std::move(day);
    if (world_.recheck_budget) (void)world_.recheck_budget(*state_);
  }
  if (counter_ % kCyclesPerCheck != kFirstCheckCycle || !upload_due()) return;
  auto done = world_.upload(*state_);
  if (!done && world_.say) world_.say("cloud backup not made: " + done.error().render());
}

void run_background_cycles(std::shared_ptr<CoreState> state, CycleWorld world) {
  auto sleep = world.sleep;
  BackgroundCycle cycle(std::move(state), std::move(world));
  for (;;) {
    sleep(kCyclePause);
    cycle.step();
  }
}

void start_background_cycle(std::shared_ptr<CoreState> state,
                            std::function<Status(CoreState&)> recheck_budget) {
  CycleWorld world;
  world.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  world.recheck_budget = std::move(recheck_budget);
  world.say = say_on_stderr;
  std::thread([state = std::move(state), world = std::move(world)]() mutable {
    run_background_cycles(std::move(state), std::move(world));
  }).detach();
}

}  // namespace vorlen::cloud_backup
