// The swap of a load; see load_swap.h and saves.h.
//
// A load moves through: the save checked on a private copy (work goes on);
// work stopped and the slots emptied; under the database lock, the live
// phones and pairing codes copied into the checked copy, a placeholder that
// refuses every statement in the connection's slot, the live file renamed
// aside and the copy renamed into its place, the new file opened; the lock
// released; workers started. When a step fails, the old file is renamed
// back and opened again and its workers start again, so a failed load
// leaves the settlement working as it was. When even the old file cannot
// be opened (a full disk), the placeholder stays and refuses, saying why,
// and a retry in the background opens the file once it can: nothing is
// ever served from an empty stand-in, nor from the save's copy while the
// old file cannot take its place again. A marker in the data folder names
// the two files from before they move until the load holds; a start after
// a kill, like the retry, finds it and puts the village from before back
// before the database opens (`finish_interrupted_load`).
#include "core/backup/load_swap.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/village_in_place.h"
#include "core/db/copies.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/state/event.h"
#include "core/state/state.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace detail {

void remove_database_files(const fs::path& db) {
  for (std::string_view s : {"", "-wal", "-shm", "-journal"})
    remove_quietly(fs::path(db.native() + std::string(s)));
}

}  // namespace detail

namespace {

using detail::remove_database_files;

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

// The names of a table's columns, in order.
Result<std::string> column_list(db::Connection& c, std::string_view table) {
  auto rows = VORLEN_TRY(c.query_all("PRAGMA main.table_info(" + std::string(table) + ")"));
  std::string out;
  for (const auto& r : rows) {
    std::string name = VORLEN_TRY(r.get<std::string>("name"));
    if (!out.empty()) out += ",";
    out += "\"" + name + "\"";
  }
  return out;
}

// Puts the live phones, pairing codes and connectors into the checked copy,
// in place of whatever it holds. The caller holds the database lock. The
// connectors' tokens stay in this computer's vault whatever is loaded, so
// their addresses stay this computer's too: a save, above all one from
// elsewhere, never decides where those tokens are sent.
Status keep_live_devices(db::Connection& live, const fs::path& copy) {
  VORLEN_TRY(live.execute("ATTACH DATABASE ? AS incoming", {db::lossy_path_string(copy)}));
  Status moved = [&]() -> Status {
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(live));
    for (std::string_view table : {"devices", "pair_codes", "connectors"}) {
      std::string cols = VORLEN_TRY(column_list(live, table));
      std::string t(table);
      VORLEN_TRY(live.exec("DELETE FROM incoming." + t));
      VORLEN_TRY(live.exec("INSERT INTO incoming." + t + " (" + cols + ") SELECT " + cols +
                           " FROM main." + t));
    }
    return tx.commit();
  }();
  Status detached = live.exec("DETACH DATABASE incoming");
  if (!moved) return moved;
  return detached;
}

// The files of a load's swap, both in the data folder: where the live
// database goes aside, and the checked copy that takes its place.
struct LoadSwap {
  fs::path aside;
  fs::path copy;
};

Status write_load_marker(const fs::path& root, const LoadSwap& swap) {
  return write_file_atomic(root / kLoadMarker, db::lossy_path_string(swap.aside.filename()) + "\n" +
                                                   db::lossy_path_string(swap.copy.filename()) +
                                                   "\n");
}

// The swap the marker names; none when the marker is not one of ours.
std::optional<LoadSwap> read_load_marker(const fs::path& root) {
  auto text = detail::read_own_file(root / kLoadMarker, 4096);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  auto line = [&]() -> std::string {
    std::size_t end = rest.find('\n');
    std::string out(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return out;
  };
  std::string aside = line(), copy = line();
  auto ours = [](const std::string& name, std::string_view prefix) {
    return name.starts_with(prefix) && name.ends_with(".sqlite") &&
           name.find('/') == std::string::npos;
  };
  if (!ours(aside, kLoadAsidePrefix) || !ours(copy, kLoadCopyPrefix)) return std::nullopt;
  return LoadSwap{root / aside, root / copy};
}

// Moves the live database and its log to `to` (the log belongs to that
// file); its index file is dropped, SQLite makes it again.
Status move_database(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return os_error(ec.value());
  fs::path log = with_suffix(from, "-wal");
  if (fs::exists(fs::symlink_status(log, ec))) {
    fs::rename(log, with_suffix(to, "-wal"), ec);
    if (ec) return os_error(ec.value());
  }
  detail::remove_quietly(with_suffix(from, "-shm"));
  return ok_status();
}

// Whether there is anything at `p`; a failure to look is an error, never a
// "no".
Result<bool> present(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return os_error(ec.value());
  return fs::exists(st);
}

// Whether the name claimed for the live database set aside holds it: the
// name is an empty file until the database moves there, and a village is
// never an empty file without a log.
bool holds_village(const fs::path& aside) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(aside, ec))) return false;
  auto size = fs::file_size(aside, ec);
  if (!ec && size > 0) return true;
  fs::path log = with_suffix(aside, "-wal");
  if (!fs::is_regular_file(fs::symlink_status(log, ec))) return false;
  auto logged = fs::file_size(log, ec);
  return !ec && logged > 0;
}

// Puts the database set aside back in its place when its place is empty;
// a file in its place (the loaded save) stays.
Status put_back_if_missing(const fs::path& db_path, const fs::path& aside) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(db_path, ec))) return ok_status();
  fs::path log = with_suffix(aside, "-wal");
  if (fs::exists(fs::symlink_status(log, ec))) {
    fs::rename(log, with_suffix(db_path, "-wal"), ec);
    if (ec) return os_error(ec.value());
  }
  fs::rename(aside, db_path, ec);
  if (ec) return os_error(ec.value());
  return ok_status();
}

// Undoes a swap that never held: the village set aside goes back in its
// place, over the save's copy when the copy got there (no file but the copy
// takes the live name once the village is aside). The copy's log and index
// go first, since a log left beside the village would be read into it; the
// copy itself is replaced by the rename. Nothing to do when the village
// never moved (its claimed name is still empty) or is back already.
Status put_old_back(const fs::path& db_path, const LoadSwap& swap) {
  if (!holds_village(swap.aside)) return ok_status();
  if (VORLEN_TRY(present(db_path))) {
    VORLEN_TRY(detail::fault_at("load: put back"));
    for (std::string_view side : {"-wal", "-shm"}) {
      fs::path file = with_suffix(db_path, side);
      std::error_code ec;
      if (!fs::remove(file, ec) && ec) return os_error(ec.value());
    }
  }
  std::error_code ec;
  fs::path log = with_suffix(swap.aside, "-wal");
  if (VORLEN_TRY(present(log))) {
    fs::rename(log, with_suffix(db_path, "-wal"), ec);
    if (ec) return os_error(ec.value());
  }
  fs::rename(swap.aside, db_path, ec);
  if (ec) return os_error(ec.value());
  return ok_status();
}

// Keeps the village a load replaced as a save ("village before a load"), so
// that a load chosen by mistake loses nothing: without the phones and
// pairing codes (as every save) and without a temporary chat (which ends
// with the load). When it can't be kept so, it goes, as it did before; the
// load holds either way.
void keep_replaced_village(const Paths& paths, const fs::path& aside);

// Ends a swap once what stays in place is on disk: the marker goes, and
// once its removal is on disk too the swap is settled for good (until then
// a start puts the old village back), then the file that lost goes.
Status close_swap(const fs::path& root, const LoadSwap& swap,
                  const Paths* keep_replaced = nullptr) {
  VORLEN_TRY(sync_folder(root));
  std::error_code ec;
  fs::remove(root / kLoadMarker, ec);
  if (ec) return os_error(ec.value());
  VORLEN_TRY(sync_folder(root));
  if (keep_replaced) keep_replaced_village(*keep_replaced, swap.aside);
  remove_database_files(swap.aside);
  remove_database_files(swap.copy);
  return ok_status();
}

// Makes the slot refuse every statement, saying why; `why` is returned.
Error refuse_in(db::Connection& slot, const Error& why) {
  auto refusing =
      db::Connection::open_refusing(std::string(kVillageNotReopened) + " (" + why.render() + ")");
  // Without it the placeholder stays, which refuses as well.
  if (refusing) slot = std::move(*refusing);
  return why;
}

// Puts the village in its place into the connection's slot. When it cannot
// be opened (a full disk leaves no room for SQLite's index file), or is not
// there to open, the slot refuses every statement and says why: a new
// empty database in its place would be served as the village and forget
// every write.
Status open_in_place(db::Connection& slot, const fs::path& db_path) {
  Status opened = [&]() -> Status {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(db_path, ec))) {
      return Error(db::lossy_path_string(db_path) + " is not in its place");
    }
    slot = VORLEN_TRY(db::open_database(db_path));
    return ok_status();
  }();
  if (!opened) return refuse_in(slot, opened.error());
  return opened;
}

}  // namespace

namespace detail {

bool village_unopened(CoreState& state) { return state.lock_db()->refuses_all(); }

// The marker names both files from before the first rename until the load
// holds: a load is settled when its marker is gone for good, and a start
// (or a retry) that finds the marker puts the village from before back in
// its place (`finish_interrupted_load`); the name is never left empty for
// good, and a load not answered "ok" never leaves the save in its place.
Status swap_in(CoreState& state, const fs::path& copy) {
  const fs::path& root = state.paths.root;
  const fs::path& db_path = state.paths.db_path;
  // The read connections close first and open again on whichever file is
  // in place when this goes.
  auto db = state.swap_db();
  VORLEN_TRY(keep_live_devices(*db, copy));
  // Holds the place while the files move; nobody else sees it (the lock is
  // held) unless the old file cannot be opened again, and then it refuses.
  db::Connection placeholder =
      VORLEN_TRY(db::Connection::open_refusing(std::string(kVillageNotReopened)));
  {
    // The old connection closes here and lets go of the file (its log is
    // checkpointed into it).
    db::Connection old = std::exchange(*db, std::move(placeholder));
  }
  // Back to the old file after a failure at any step (`swap` once the
  // marker is written). The old village is opened only once it is back in
  // its place: while the save's copy may lie there, the slot refuses and
  // the marker stays, for the retry and the next start. The load's own
  // error is what the person hears first.
  auto back_to_old = [&](Error why, const LoadSwap* swap) -> Error {
    Status back = swap ? put_old_back(db_path, *swap) : ok_status();
    // A marker that cannot go names a village already in place.
    if (back && swap) (void)close_swap(root, *swap);
    Status reopened = back ? open_in_place(*db, db_path)
                           : Status(refuse_in(*db, Error::wrap("putting back the village set aside",
                                                               back.error())));
    if (!reopened) {
      return Error(why.render() + "; " + std::string(kVillageNotReopened) + " (" +
                   reopened.error().render() + ")");
    }
    return why;
  };

  auto aside = detail::claim_unique_file(root, kLoadAsidePrefix, ".sqlite");
  if (!aside) return back_to_old(aside.error(), nullptr);
  LoadSwap swap{*aside, copy};
  Status marked = detail::fault_at("load: mark");
  if (marked) marked = write_load_marker(root, swap);
  if (!marked) {
    detail::remove_quietly(swap.aside);
    return back_to_old(marked.error(), nullptr);
  }
  detail::at_step("load: marked");
  Status moved = detail::fault_at("load: set aside");
  if (moved) moved = move_database(db_path, swap.aside);
  if (!moved) return back_to_old(moved.error(), &swap);
  detail::at_step("load: aside");
  std::error_code ec;
  fs::rename(copy, db_path, ec);
  if (ec) return back_to_old(os_error(ec.value()), &swap);
  detail::at_step("load: in place");
  Status opened = detail::fault_at("load: open");
  std::optional<db::Connection> loaded;
  if (opened) {
    auto c = db::open_database(db_path);
    if (c) {
      loaded = std::move(*c);
    } else {
      opened = c.error();
    }
  }
  if (!opened) return back_to_old(opened.error(), &swap);
  detail::at_step("load: opened");
  // The load holds once its marker is gone for good. When it cannot go, the
  // loaded file closes and the village from before goes back (with the
  // marker written again when its removal could not be made sure of).
  Status settled = detail::fault_at("load: settle");
  if (settled) settled = close_swap(root, swap, &state.paths);
  if (!settled) {
    loaded.reset();
    if (!fs::exists(fs::symlink_status(root / kLoadMarker, ec))) {
      (void)write_load_marker(root, swap);
    }
    return back_to_old(settled.error(), &swap);
  }
  *db = std::move(*loaded);
  // The loaded village is one this program made: the next start opens it
  // as it is. Without the record it is read as rows once more, nothing lost.
  if (Status noted = note_village_schema(*db, state.paths); !noted) {
    std::fprintf(stderr, "the loaded village's schema was not recorded: %s\n",
                 noted.error().render().c_str());
  }
  detail::at_step("load: settled");
  return ok_status();
}

void restart_village(CoreState& state, const LoadServices& services) {
  if (services.start_agent_workers) {
    if (Status started = services.start_agent_workers(state); !started) {
      std::fprintf(stderr, "the agents' workers did not start again: %s\n",
                   started.error().render().c_str());
    }
  }
  Event reloaded;
  reloaded.json["type"] = "reloaded";
  state.emit_event(std::move(reloaded));
}

void spawn_reopen_retries(CoreState& state) {
  try {
    std::thread([weak = state.weak_from_this()] {
      for (;;) {
        std::this_thread::sleep_for(kReopenInterval);
        auto held = weak.lock();
        if (!held || reopen_village(*held)) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to run it on: the next load tries it, or a restart.
  }
}

}  // namespace detail

Status reopen_village(CoreState& state) {
  {
    auto db = state.swap_db();
    if (!db->refuses_all()) return ok_status();
    // The failed load's marker, when it stayed: its set-aside village goes
    // back in its place first.
    Status opened = finish_interrupted_load(state.paths);
    if (opened) opened = open_in_place(*db, state.paths.db_path);
    if (!opened) {
      return Error(std::string(kVillageNotReopened) + " (" + opened.error().render() + ")");
    }
  }
  std::fprintf(stderr, "the village was opened again after a failed load\n");
  detail::restart_village(state, detail::installed_load_services());
  return ok_status();
}

Status finish_interrupted_load(const Paths& paths) {
  const fs::path marker = paths.root / kLoadMarker;
  std::error_code ec;
  fs::file_status marker_status = fs::symlink_status(marker, ec);
  if (!fs::exists(marker_status)) return ok_status();
  // This program writes its marker as an ordinary file; anything else (a
  // pipe would hold the start for good) is not one and stays unread.
  if (!fs::is_regular_file(marker_status)) return ok_status();
  std::optional<LoadSwap> swap = read_load_marker(paths.root);
  if (!swap) {
    // Not a marker this program wrote whole; the files it would name are
    // removed with the other leftovers.
    detail::remove_quietly(marker);
    return ok_status();
  }
  // Never settled: the village from before goes back in its place, over the
  // save's copy when the copy got there. When neither village the marker
  // names is here, the marker goes alone and the start goes on as a first
  // start would.
  if (Status back = put_old_back(paths.db_path, *swap); !back) {
    return Error::wrap("putting back the village from before an interrupted load (" +
                           db::lossy_path_string(swap->aside) + ", named by " +
                           db::lossy_path_string(marker) + "; move " +
                           db::lossy_path_string(paths.db_path.filename()) +
                           ", the save's copy, out of the way, rename the village to " +
                           db::lossy_path_string(paths.db_path.filename()) +
                           " and delete the marker, then start again)",
                       back.error());
  }
  return close_swap(paths.root, *swap);
}

namespace {

// Keeps a set-aside village as a save, under a name no save has, and
// returns that name. A save is one file: the log kept beside the village
// is folded into it first.
Result<std::string> keep_as_save(const Paths& paths, const fs::path& aside,
                                 std::string_view name = "village set aside by a load") {
  std::error_code ec;
  fs::path log = with_suffix(aside, "-wal");
  if (fs::exists(fs::symlink_status(log, ec))) {
    {
      auto c = VORLEN_TRY(db::Connection::open(db::lossy_path_string(aside)));
      // Leaving the write-ahead log checkpoints it and removes it.
      VORLEN_TRY(c.exec("PRAGMA journal_mode=DELETE"));
    }
    if (fs::exists(fs::symlink_status(log, ec))) {
      return Error("its log " + db::lossy_path_string(log.filename()) + " could not be folded in");
    }
  }
  detail::remove_quietly(with_suffix(aside, "-shm"));
  fs::create_directories(paths.saves, ec);
  if (ec) return os_error(ec.value());
  return detail::take_save_name(paths.saves, aside, save_file_name(name, local_now()));
}

void keep_replaced_village(const Paths& paths, const fs::path& aside) {
  Status cleaned = [&]() -> Status {
    auto c = VORLEN_TRY(db::Connection::open(db::lossy_path_string(aside)));
    // What goes is overwritten where it lay, rather than the file written
    // again: the load asked the disk for room for the save alone.
    VORLEN_TRY(c.exec("PRAGMA secure_delete=ON; DELETE FROM devices; DELETE FROM pair_codes;"));
    return db::leave_out_temporary_chats(c);
  }();
  Result<std::string> kept = cleaned ? keep_as_save(paths, aside, "village before a load")
                                     : Result<std::string>(cleaned.error());
  if (!kept) {
    std::fprintf(stderr, "the village a load replaced was not kept as a save: %s\n",
                 kept.error().render().c_str());
  }
}

}  // namespace

Result<std::vector<std::string>> keep_set_aside_villages(const Paths& paths) {
  struct Aside {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Aside> found;
  std::error_code ec;
  fs::directory_iterator it(paths.root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().native();
    if (!name.starts_with(kLoadAsidePrefix) || !name.ends_with(".sqlite")) continue;
    std::error_code st_ec;
    if (!fs::is_regular_file(it->symlink_status(st_ec))) continue;
    // One whose size cannot even be read is left as it is.
    (void)fs::file_size(p, st_ec);
    if (st_ec) continue;
    if (!holds_village(p)) {
      // A name claimed for a village that never moved there.
      remove_database_files(p);
      continue;
    }
    found.push_back({p, fs::last_write_time(p, st_ec)});
  }
  std::sort(found.begin(), found.end(), [](const Aside& a, const Aside& b) {
    return a.written != b.written ? a.written > b.written : a.path > b.path;
  });

  std::vector<std::string> told;
  if (!found.empty() && !fs::exists(fs::symlink_status(paths.db_path, ec))) {
    const fs::path& newest = found.front().path;
    if (Status back = put_back_if_missing(paths.db_path, newest); back) {
      detail::remove_quietly(with_suffix(newest, "-shm"));
      told.push_back("the village set aside by an interrupted load (" +
                     db::lossy_path_string(newest.filename()) + ") is back in its place");
      found.erase(found.begin());
    } else {
      // Without a village in place the start would found a new one over it.
      return Error::wrap("putting back the village set aside by an interrupted load (" +
                             db::lossy_path_string(newest) + "; rename it to " +
                             db::lossy_path_string(paths.db_path.filename()) +
                             ", then start again)",
                         back.error());
    }
  }
  for (const Aside& a : found) {
    auto kept = keep_as_save(paths, a.path);
    if (kept) {
      told.push_back("a village set aside by an interrupted load is kept as the save " + *kept +
                     "; load it from the saves to have it back");
    } else {
      told.push_back("a village set aside by an interrupted load could not be kept as a save (" +
                     kept.error().render() + "); it stays as " +
                     db::lossy_path_string(a.path.filename()) + " in the data folder");
    }
  }
  if (!told.empty()) (void)sync_folder(paths.root);
  return told;
}

}  // namespace vorlen::backup
