// The start-up open of the settlement; see vorlen.h. The numbered comments
// follow the order of the open; each step runs only after the one before
// succeeded, and a failure returns with everything acquired so far released
// (the lock file closes with its handle, the connection with the core state).
#include "core/vorlen/vorlen.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/backup/backup.h"
#include "core/backup/recovery.h"
#include "core/backup/village_in_place.h"
#include "core/base/time.h"
#include "core/db/copies.h"
#include "core/db/kv.h"
#include "core/db/open.h"
#include "core/db/persons_villages.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/platform/files.h"
#include "core/platform/instance_lock.h"
#include "core/platform/os_error.h"
#include "core/settings/settings.h"
#include "core/state/agent_places.h"
#include "core/state/state.h"
#include "core/vorlen/founding.h"
#include "core/vorlen/search_fill.h"
#include "core/work/grants.h"
#include "core/work/rewards.h"
#include "core/work/stale.h"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecoveredFromKey = "recovered_from";
constexpr std::chrono::seconds kHttpTimeout{600};

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The village in place made the program's own before it is opened (read
// as rows unless this program left it, or, with `values`, to know whether
// its values read); answers the daily copy that stood in for one that could
// not be read.
Result<backup::InPlace> own_village_in_place(const Paths& paths, bool values = false) {
  backup::InPlace done = VORLEN_TRY(values ? backup::check_village_in_place_values(paths)
                                           : backup::make_village_in_place_own(paths));
  if (done.told) write_stderr(*done.told + "\n");
  return done;
}

// The village in place is now the daily copy `copy`: it is told by that
// file's bytes, as a village this program read from a file is
// (persons_villages.h `kReadFromKey`), never taken for one an earlier
// version left in place. A copy that can't be read now is told by nothing.
Status note_read_from_copy(db::Connection& c, const Paths& paths, const std::string& copy) {
  auto digest = db::file_digest(db::copy_folder(paths.db_path) / copy);
  return db::kv_set(c, db::kReadFromKey, digest ? *digest : std::string("unread"));
}

// The database is damaged: the newest sound daily copy takes its place,
// made the program's own like the village it stands in for (a copy of a
// village an earlier version took in whole carries that schema), and is
// opened, noting where it came from.
Result<db::Connection> recover(const Paths& paths, Error first) {
  auto copy = VORLEN_TRY(backup::recover_damaged_database(paths));
  // No sound copy: the first open's error, saying which file and that no
  // copy could stand in for it.
  if (!copy) {
    return Error::wrap("the database " + db::lossy_path_string(paths.db_path) +
                           " is damaged and no daily copy in backups/ is sound",
                       std::move(first));
  }
  write_stderr(recovered_line(*copy));
  // A copy that can't be read as rows gives way to an older one.
  std::optional<std::string> stood_in = VORLEN_TRY(own_village_in_place(paths)).stood_in;
  auto c = VORLEN_TRY(db::open_database(paths.db_path));
  VORLEN_TRY(db::kv_set(c, kRecoveredFromKey, stood_in ? *stood_in : *copy));
  VORLEN_TRY(note_read_from_copy(c, paths, stood_in ? *stood_in : *copy));
  return c;
}

// Opens the database, and when the file is damaged puts the newest sound
// daily copy in its place and opens that, noting where it came from. Either
// is first made the program's own, so nothing of a schema it did not leave
// runs; once open, its schema is recorded as the one it left. With
// `values`, the village is read as rows to know its values even when this
// program left its schema.
Result<db::Connection> open_or_recover(const Paths& paths, bool values) {
  auto connection = [&]() -> Result<db::Connection> {
    backup::InPlace in_place = VORLEN_TRY(own_village_in_place(paths, values));
    auto first = db::open_database(paths.db_path);
    if (first && in_place.stood_in) {
      VORLEN_TRY(db::kv_set(*first, kRecoveredFromKey, *in_place.stood_in));
      VORLEN_TRY(note_read_from_copy(*first, paths, *in_place.stood_in));
    }
    if (first && in_place.set_aside) {
      VORLEN_TRY(db::kv_set(*first, db::kVillageSetAsideKey, *in_place.set_aside));
    }
    if (first || !is_damaged_database(first.error())) return first;
    return recover(paths, std::move(first).error());
  }();
  if (!connection) return connection;
  if (Status noted = backup::note_village_schema(*connection, paths); !noted) {
    write_stderr("the village's schema was not recorded (the next start reads it as rows again): " +
                 noted.error().render() + "\n");
  }
  return connection;
}

Result<std::shared_ptr<HttpClient>> build_http_client() {
  try {
    HttpOptions options;
    options.timeout = kHttpTimeout;
    return std::make_shared<HttpClient>(options);
  } catch (const std::exception& e) {
    return Error::wrap("cannot build the HTTP client", Error(e.what()));
  }
}

// Steps of the open that run with the core state built; a failure here drops
// the state (and with it the connection and the lock).
Status open_settlement(const std::shared_ptr<CoreState>& state, const OpenHooks& hooks,
                       bool restored) {
  // 9. Tidy what earlier runs left behind; failures are silent and the next
  // tidy-up still runs. The turns an earlier run left running are closed
  // before any worker can add to their chats, each agent's with its chat, so
  // that each chat stays a valid exchange for the next model call however
  // the start itself is cut short.
  if (hooks.close_interrupted_turns) {
    hooks.close_interrupted_turns(*state);
  } else {
    auto db = state->lock_db();
    (void)work::interrupt_stale_turns(*db, state->boot_id);
  }
  // Uploads a stop cut short: put in place when their row was kept, removed
  // otherwise, before anything can upload again.
  {
    auto db = state->lock_db();
    if (auto done = db::finish_interrupted_uploads(*db, state->paths.root); !done) {
      write_stderr("interrupted uploads were not tidied: " + done.error().render() + "\n");
    }
    // The files of chats whose end was kept but cut short before they went.
    db::finish_chat_ends(*db, state->paths.root);
    // The village in place is one of the person's own, unless a load
    // brought it from elsewhere: the files its rows name from before names
    // had their tag are then reached. One that shares its founding with
    // one of theirs (an earlier version loaded their older save, or a
    // restore brought their older backup) takes that village's identity
    // first. Nothing of the saves is read, but at the update from a
    // version that kept no record: the villages the folder held then (its
    // saves and day copies, under that version all reaching the places it
    // named by agent ids) are noted with the places this start gives the
    // village in place, which they share; a record an earlier version
    // wrote without them gets them once from the day copies that version's
    // predecessor made, with the places the person's first village owns.
    std::optional<db::PlacesAtUpdate> at_update;
    if (!db::persons_villages_recorded(state->paths.root)) {
      at_update = unowned_agent_places(*state);
    }
    const db::PlacesOwnedBy owned_by = [&state](std::string_view identity) {
      return agent_places_owned_by(*state, identity);
    };
    // A village a restore just put in place was read from the backup's
    // file: told by that file, as a load is.
    if (auto done =
            db::record_persons_village(*db, state->paths.root, at_update ? &*at_update : nullptr,
                                       &owned_by, restored ? db::Came::read : db::Came::in_place);
        !done) {
      write_stderr("this village was not recorded as the person's: " + done.error().render() +
                   "\n");
    }
    // Before a save can be loaded over this village, the folder learns the
    // largest agent id it holds (one from an earlier version kept none).
    if (auto noted = db::note_agent_ids(*db); !noted) {
      write_stderr("agent ids were not noted: " + noted.error().render() + "\n");
    }
  }
  // Its identity may have changed just now.
  forget_agent_places_view(*state);
  // What an earlier version named by agent ids outside the database (the
  // workspaces, own keys, program folders) is this village's, before a
  // village from elsewhere can be loaded and use the same ids.
  if (auto adopted = adopt_unowned_agent_places(*state); !adopted) {
    write_stderr(
        "agents' folders and keys were not given their owner: " + adopted.error().render() + "\n");
  }
  // What uploads in pieces left: the bytes of those already stored, and
  // those past their time.
  if (hooks.tidy_uploads) hooks.tidy_uploads(*state);
  if (hooks.settle_agent_files) hooks.settle_agent_files(*state);
  {
    auto db = state->lock_db();
    (void)work::finalize_due_coin_awards(*db);
    (void)work::drop_stale_grants(*db, state->boot_id);
  }

  // 10. Today's copy; a failure is told and the open goes on.
  {
    auto db = state->lock_db();
    auto made = db::daily_backup(*db, state->paths.db_path, kDailyCopies);
    if (!made) write_stderr(std::string(kDailyBackupFailed) + made.error().render() + "\n");
  }

  // 11, 12. Built-in texts and the one-time tool migrations.
  VORLEN_TRY(seed::replace_stock_texts(*state));
  VORLEN_TRY(founding::migrate_web_for_all(*state));
  VORLEN_TRY(founding::migrate_mayor_files(*state));

  // 13. The first settlement, when there is none.
  bool empty = false;
  {
    auto db = state->lock_db();
    empty = VORLEN_TRY(db::list_vorlens(*db)).empty();
  }
  if (empty) VORLEN_TRY(seed::seed_first_vorlen(*state, hooks.starters));

  // 14 to 18. What runs beside the back end from now on.
  founding::spawn_replace_rehearsal_models_task(state, hooks.replace_rehearsal_models);
  founding::spawn_search_index_fill(state);
  if (hooks.start_agent_workers) VORLEN_TRY(hooks.start_agent_workers(*state));
  if (hooks.check_allowance_at_start) VORLEN_TRY(hooks.check_allowance_at_start(*state));
  if (hooks.start_background_cycle) hooks.start_background_cycle(state);
  if (hooks.start_tunnel) hooks.start_tunnel(state);
  return ok_status();
}

}  // namespace

std::string recovered_line(std::string_view copy_name) {
  return "the database was damaged; restored from " + std::string(copy_name) +
         " (the damaged copy is in backups/)\n";
}

Status rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return os_error(ec.value());
  return ok_status();
}

namespace {

// One start; `gave_way` is why a start before it could not open the
// village a restore put in place; `values`, that a start before it failed
// on a value of the village in place.
Result<std::shared_ptr<CoreState>> open_once(Paths paths, const OpenHooks& hooks,
                                             std::string_view gave_way, bool values) {
  // 1. One copy of the program per data folder.
  InstanceLock lock = VORLEN_TRY(acquire_instance_lock(paths));

  // A village a restore put in place that no start has opened yet (the
  // start with it failed, or stopped first) gives way to the village it
  // replaced: no backup, whoever made it, fails every start. An undoing a
  // stop cut is finished first of all. An apply a stop cut is finished
  // below instead: its village was never tried.
  std::optional<std::string> told;
  if (backup::restore_giving_way(paths) ||
      (backup::restore_unproven(paths) && !backup::restore_applying(paths))) {
    told = VORLEN_TRY(backup::give_way_to_replaced(
        paths, gave_way.empty() ? "a start with it did not finish" : gave_way));
    if (told) write_stderr(*told + "\n");
  }

  // What a stopped run left half done: a load ended one way or the other
  // and a village it set aside kept (so that an empty place never founds a
  // new settlement), temporary files removed. What was kept is told.
  for (const std::string& line : VORLEN_TRY(backup::tidy_data_folder(paths))) {
    write_stderr(line + "\n");
  }

  // 2. A restore the last run staged.
  bool restored = false;
  if (hooks.apply_pending_restore) {
    restored = VORLEN_TRY(hooks.apply_pending_restore(paths));
    if (restored) write_stderr(kRestoredLine);
  }

  // 3, 4. The settings and the time of the file they came from.
  Settings settings = VORLEN_TRY(load_settings(paths.settings_path));
  auto settings_stamp = file_stamp(paths.settings_path);

  // 5. The database.
  db::Connection connection = VORLEN_TRY(open_or_recover(paths, values));
  // The page says it too, until the person has read it; the village itself
  // is in place, so a notice that can't be kept does not stop the start.
  if (restored) {
    if (auto noted = db::kv_set(connection, db::kRestoredBackupKey, now_rfc3339()); !noted) {
      write_stderr("the restore's notice was not kept: " + noted.error().render() + "\n");
    }
  }

  // 6 to 8. The core state (its event channel comes with it).
  auto http = VORLEN_TRY(build_http_client());
  CoreStateInit init;
  init.paths = std::move(paths);
  init.instance_lock = std::move(lock);
  init.settings = std::make_shared<const Settings>(std::move(settings));
  init.settings_stamp = settings_stamp;
  init.http_client = std::move(http);
  auto state = CoreState::create(std::move(connection), std::move(init));

  if (auto done = open_settlement(state, hooks, restored); !done) {
    // Workers started before the failure let go of the state.
    state->clear_agent_slots();
    return done.error();
  }
  backup::restore_proven(state->paths);
  // The page says it too, until the person has read it.
  if (told) {
    auto db = state->lock_db();
    if (auto noted = db::kv_set(*db, db::kRestoreGaveWayKey, *told); !noted) {
      write_stderr(
          "the notice of the restore that gave way was not kept: " + noted.error().render() + "\n");
    }
  }
  return state;
}

// One more start once the failed one has let go of the folder.
Result<std::shared_ptr<CoreState>> open_again(const Paths& paths, const OpenHooks& hooks,
                                              std::string_view gave_way, bool values) {
  for (int i = 0;; ++i) {
    auto again = open_once(paths, hooks, gave_way, values);
    if (again || !again.error().find<AlreadyRunning>() || i >= 100) return again;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::shared_ptr<CoreState>> open_vorlen(Paths paths, const OpenHooks& hooks) {
  auto opened = open_once(paths, hooks, {}, false);
  if (opened || opened.error().find<AlreadyRunning>()) return opened;
  // The village a restore put in place can't be opened: the one it
  // replaced is.
  if (backup::restore_unproven(paths)) {
    opened = open_again(paths, hooks, opened.error().render(), false);
    if (opened || opened.error().find<AlreadyRunning>()) return opened;
  }
  // A village an earlier version took in whole may hold a value of a type
  // or range its column never holds under this program's own schema: read
  // as rows, it shows, and gives way as a damaged village does.
  if (!backup::holds_a_value_no_column_holds(opened.error())) return opened;
  write_stderr("the start failed on a value of the village (" + opened.error().render() +
               "); the village is read as rows to know its values\n");
  return open_again(paths, hooks, {}, true);
}

}  // namespace vorlen
