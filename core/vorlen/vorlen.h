// Opening the settlement at start-up: `open_vorlen` turns the data folder
// into a running back end.
//
// In order: take the single-instance lock; apply a restore staged by the
// last run; load `settings.toml` (the template written when it is missing);
// open the database, recovering a damaged file from the newest sound daily
// copy; build the core state; under one hold of the database lock close the
// work an earlier run left running, settle due coin awards and drop earlier
// runs' grants; make the daily copy; replace outdated built-in texts and run
// the one-time tool migrations; found the first settlement when there is
// none; then start the starter-model switch, the agent workers, the
// allowance check, the background cycle and the tunnel.
//
// The steps of subsystems that start work beside the back end or come from
// the backups (the pending restore, the starter-model switch, the workers,
// the allowance check, the background cycle, the tunnel) are called through
// `OpenHooks`, which the program fills from those subsystems; an empty hook
// skips its step.
//
// Runs once per process on the thread that calls it (the desktop's setup
// hook blocks on it). Nothing else uses the database or the core state until
// it has founded the first settlement; the tasks it starts from then on hold
// counted references to the state and outlive the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/backup/recovery.h"
#include "core/base/error.h"
#include "core/db/sqlite.h"
#include "core/platform/data_dir.h"
#include "core/vorlen/founding.h"
#include "core/vorlen/seed.h"

namespace vorlen {

struct CoreState;

// The number of daily copies kept.
inline constexpr std::size_t kDailyCopies = 7;

struct OpenHooks {
  // Applies a restore staged by the previous run; true when one was applied.
  std::function<Result<bool>(const Paths&)> apply_pending_restore;
  // The starter-model switch, run once on a task of its own.
  founding::ReplaceRehearsalModels replace_rehearsal_models;
  // Closes the turns an earlier run left running, and the chats of their
  // agents (their open tool calls answered, the person told), before any
  // worker starts; its failures are its own. Without it the turns alone are
  // closed.
  std::function<void(CoreState&)> close_interrupted_turns;
  // Lets go of what uploads in pieces left behind, before anything can
  // upload; its failures are its own.
  std::function<void(CoreState&)> tidy_uploads;
  // Finishes the file steps of merges, and undoes those of removals, that
  // a stop or a failure left part way, before any worker starts; its
  // failures are its own.
  std::function<void(CoreState&)> settle_agent_files;
  // One worker for every live agent; an error fails the open.
  std::function<Status(CoreState&)> start_agent_workers;
  // Halts all work when today's spend has reached the allowance; an error
  // fails the open.
  std::function<Status(CoreState&)> check_allowance_at_start;
  // The background task of scheduled work; runs on its own.
  std::function<void(std::shared_ptr<CoreState>)> start_background_cycle;
  // Starts the tunnel when a token is set; its outcome is not looked at.
  std::function<void(std::shared_ptr<CoreState>)> start_tunnel;
  // What the choice of the first settlement's models asks of the world.
  seed::StarterSources starters;
};

// The lines the open writes on standard error.
inline constexpr std::string_view kRestoredLine =
    "restored a village from a backup; the one it replaced is in backups/\n";
inline constexpr std::string_view kDailyBackupFailed = "daily backup not made: ";
std::string recovered_line(std::string_view copy_name);

// Opens the settlement in the data folder `paths`. The lock's
// `AlreadyRunning` comes back unchanged; every other failure is returned
// with what was acquired so far released. A start that fails with a
// restored village no start has opened yet is followed by one with the
// village it replaced (backup.h `give_way_to_replaced`), and one that fails
// on a value of the village in place by one that reads its values
// (village_in_place.h `check_village_in_place_values`).
Result<std::shared_ptr<CoreState>> open_vorlen(Paths paths, const OpenHooks& hooks = {});

// Whether a failed database open means a damaged file (see recovery.h).
using backup::is_damaged_database;

// Renames a file or folder (the file system's rename); the pending restore
// moves files with it.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorlen
