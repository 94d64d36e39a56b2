// The core state's copy of the settings and the rule that keeps it in step
// with settings.toml.
//
// The record and the file time it was read at sit together behind the core
// state's settings lock, which is held only to compare and copy or to swap;
// every file-status query, read, write and parse happens without it, and the
// events go out after it is released. A hand edit is picked up by the next
// `current_settings` because the file's time no longer matches; a save
// records the time of the file it wrote, so the program's own writes do not
// load again.
#include <mutex>
#include <shared_mutex>

#include "core/base/registered.h"
#include "core/settings/settings.h"
#include "core/settings/settings_internal.h"
#include "core/state/state.h"

namespace vorlen {

using namespace settings_detail;

namespace {

void announce(CoreState& state, const char* type) {
  state.emit_event(Event{OrderedJson{{"type", type}}});
}

void swap_in(CoreState& state, Settings s, std::optional<FileStamp> stamp) {
  auto fresh = std::make_shared<const Settings>(std::move(s));
  std::unique_lock hold(state.settings_lock);
  state.settings = std::move(fresh);
  state.settings_stamp = stamp;
}

Settings copy_current(const CoreState& state) {
  std::shared_lock hold(state.settings_lock);
  return state.settings ? clone_settings(*state.settings) : default_settings();
}

// Serialises whole saves (file write and swap), so that the record in memory
// is always the one whose file was written last. Not the settings lock: it
// is held across file work.
std::mutex store_lock;

constinit Registered<BudgetRecheck> budget_recheck;

}  // namespace

void set_budget_recheck(BudgetRecheck recheck) { budget_recheck.set(std::move(recheck)); }

Settings current_settings(CoreState& state) {
  const auto& path = state.paths.settings_path;
  auto stamp = file_stamp(path);
  {
    std::shared_lock hold(state.settings_lock);
    if (state.settings && state.settings_stamp == stamp) return clone_settings(*state.settings);
  }
  // Changed on disk (or gone): load it again. A file that does not load
  // leaves everything as it was; the time still differs, so the next call
  // tries again.
  if (auto loaded = load_settings(path)) {
    // The time read before the load: a change made during the load shows as
    // a difference next time.
    swap_in(state, loaded.take(), stamp);
    announce(state, "settings");
  }
  return copy_current(state);
}

void reload_settings(CoreState& state) {
  const auto& path = state.paths.settings_path;
  auto loaded = load_settings(path);
  if (!loaded) return;
  swap_in(state, loaded.take(), file_stamp(path));
  announce(state, "settings");
  announce(state, "agents");
}

Settings fresh_settings(CoreState& state) {
  reload_settings(state);
  return current_settings(state);
}

Status store_settings(CoreState& state, Settings s) {
  {
    std::lock_guard hold(store_lock);
    const auto& path = state.paths.settings_path;
    VORLEN_TRY(update_settings(s, path));
    swap_in(state, std::move(s), file_stamp(path));
  }
  announce(state, "settings");
  BudgetRecheck recheck = budget_recheck.get();
  if (recheck) return recheck(state);
  return ok_status();
}

}  // namespace vorlen
