// Saves and their loading; see saves.h.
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
// ever served from an empty stand-in. A marker in the data folder names the
// two files while they move; a start after a kill there ends the load one
// way or the other before the database opens (`finish_interrupted_load`).
#include "core/backup/saves.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/base/registered.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/db/open.h"
#include "core/db/sqlite.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/state/event.h"
#include "core/state/state.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

constinit Registered<LoadServices> installed;

LoadServices load_services() { return installed.get(); }

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

void remove_database_files(const fs::path& db) {
  for (std::string_view s : {"", "-wal", "-shm"}) detail::remove_quietly(with_suffix(db, s));
}

bool is_plain_save_name(std::string_view file) {
  if (file.empty() || file == "." || file == "..") return false;
  if (file.find('/') != std::string_view::npos || file.find('\0') != std::string_view::npos) {
    return false;
  }
  return file.ends_with(kSaveSuffix);
}

Status copy_file_bytes(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return os_error(errno);
  int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return os_error(e);
  }
  std::vector<char> buffer(kZipChunk);
  Status result;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = os_error(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = os_error(errno);
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  ::close(in);
  // The copy becomes the live database: on disk before it takes the name.
  if (result && ::fsync(out) != 0) result = os_error(errno);
  if (::close(out) != 0 && result) result = os_error(errno);
  return result;
}

// Opens the copy as the live database would be opened (migrations run) and
// requires a settlement in it.
Status check_save(const fs::path& copy) {
  auto c = db::open_database(copy);
  if (!c) return Error::wrap("that save can't be opened", c.error());
  auto count = c->query_value<std::int64_t>("SELECT COUNT(*) FROM vorlens");
  if (!count) return Error::wrap("that save can't be read", count.error());
  if (*count == 0) return Error("that save has no village in it");
  return ok_status();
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

// Puts the live phones and pairing codes into the checked copy, in place of
// whatever it holds. The caller holds the database lock.
Status keep_live_devices(db::Connection& live, const fs::path& copy) {
  VORLEN_TRY(live.execute("ATTACH DATABASE ? AS incoming", {db::lossy_path_string(copy)}));
  Status moved = [&]() -> Status {
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(live));
    for (std::string_view table : {"devices", "pair_codes"}) {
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

// Ends a swap: what stays in place stays, the marker goes once the renames
// are on disk, then the file that lost.
Status close_swap(const fs::path& root, const LoadSwap& swap) {
  VORLEN_TRY(sync_folder(root));
  std::error_code ec;
  fs::remove(root / kLoadMarker, ec);
  if (ec) return os_error(ec.value());
  remove_database_files(swap.aside);
  remove_database_files(swap.copy);
  return ok_status();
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
  if (!opened) {
    auto refusing = db::Connection::open_refusing(std::string(kVillageNotReopened) + " (" +
                                                  opened.error().render() + ")");
    // Without it the placeholder stays, which refuses as well.
    if (refusing) slot = std::move(*refusing);
  }
  return opened;
}

bool village_unopened(CoreState& state) { return state.lock_db()->refuses_all(); }

// Swaps the checked copy in under the database lock. On failure the old
// database is back in its place and in use, or, when it cannot be opened
// again, the slot refuses every statement (`open_in_place`). The marker
// names both files from before the first rename until the last, so that a
// start after a kill half-way finds the settlement in its place or puts it
// back (`finish_interrupted_load`); the name is never left empty for good.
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
  // Back to the old file after a failure at any step; `swap` once the
  // marker is written, `copy_in` once the copy has the live name. The
  // load's own error is what the person hears first.
  auto back_to_old = [&](Error why, const LoadSwap* swap, bool copy_in) -> Error {
    if (swap) {
      // The copy goes back with whatever log its failed open left beside
      // it; when it cannot move, it goes (its save stays in the saves).
      bool copy_out = !copy_in || move_database(db_path, swap->copy).ok();
      if (!copy_out) {
        remove_database_files(db_path);
        std::error_code ec;
        copy_out = !fs::exists(fs::symlink_status(db_path, ec));
      }
      // When the old file cannot go back, the marker stays for the retry
      // and the next start.
      if (copy_out && put_back_if_missing(db_path, swap->aside)) (void)close_swap(root, *swap);
    }
    if (Status reopened = open_in_place(*db, db_path); !reopened) {
      return Error(why.render() + "; " + std::string(kVillageNotReopened) + " (" +
                   reopened.error().render() + ")");
    }
    return why;
  };

  auto aside = detail::claim_unique_file(root, kLoadAsidePrefix, ".sqlite");
  if (!aside) return back_to_old(aside.error(), nullptr, false);
  LoadSwap swap{*aside, copy};
  Status marked = detail::fault_at("load: mark");
  if (marked) marked = write_load_marker(root, swap);
  if (!marked) {
    detail::remove_quietly(swap.aside);
    return back_to_old(marked.error(), nullptr, false);
  }
  detail::at_step("load: marked");
  Status moved = detail::fault_at("load: set aside");
  if (moved) moved = move_database(db_path, swap.aside);
  if (!moved) return back_to_old(moved.error(), &swap, false);
  detail::at_step("load: aside");
  std::error_code ec;
  fs::rename(copy, db_path, ec);
  if (ec) return back_to_old(os_error(ec.value()), &swap, false);
  detail::at_step("load: in place");
  Status opened = detail::fault_at("load: open");
  if (opened) {
    auto c = db::open_database(db_path);
    if (c) {
      *db = std::move(*c);
    } else {
      opened = c.error();
    }
  }
  if (!opened) return back_to_old(opened.error(), &swap, true);
  if (Status closed = close_swap(root, swap); !closed) {
    // The save is loaded and in use; the marker left says so to the next
    // start, which finds the save in place and removes the rest.
    std::fprintf(stderr, "a loaded save's marker was not removed: %s\n",
                 closed.error().render().c_str());
  }
  return ok_status();
}

// Starts the workers of the village in place again (loaded, kept after a
// failed load, or opened again) and tells every interface to read it anew.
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

// Tries the unopened village again now and then, until it opens or the
// program lets go of its state.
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

}  // namespace

void set_load_services(LoadServices services) { installed.set(std::move(services)); }

std::string save_file_name(std::string_view name, const LocalTime& now) {
  std::string slug = slugify(name);
  if (slug.size() > kSaveSlugChars) slug.resize(kSaveSlugChars);
  return slug + "-" + vorlen::file_stamp(now) + std::string(kSaveSuffix);
}

Result<std::string> save_village(CoreState& state, std::string_view name) {
  std::string file = save_file_name(name, local_now());
  const fs::path& folder = state.paths.saves;
  // Before the saves folder is made again in a data folder that is gone.
  VORLEN_TRY(detail::check_data_folder(state));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value());
  fs::path copy = VORLEN_TRY(detail::cleaned_database_copy(state, folder, ".save-"));
  fs::rename(copy, folder / file, ec);
  if (ec) {
    detail::remove_quietly(copy);
    return os_error(ec.value());
  }
  return file;
}

Status load_village(CoreState& state, std::string_view file) {
  const Error no_such{std::string(kNoSuchSave)};
  if (!is_plain_save_name(file)) return no_such;
  fs::path save = state.paths.saves / std::string(file);
  struct stat st {};
  if (::lstat(save.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return no_such;
  // No load goes over a village an earlier failed load could not open
  // again: it is tried now, and until it opens the load is refused.
  if (village_unopened(state)) VORLEN_TRY(reopen_village(state));

  fs::path copy =
      VORLEN_TRY(detail::claim_unique_file(state.paths.root, kLoadCopyPrefix, ".sqlite"));
  struct RemoveCopy {
    fs::path path;
    ~RemoveCopy() { remove_database_files(path); }
  } remove_copy{copy};
  VORLEN_TRY(copy_file_bytes(save, copy));
  VORLEN_TRY(check_save(copy));

  LoadServices services = load_services();
  if (services.stop_all) services.stop_all(state);
  state.clear_agent_slots();
  if (Status swapped = swap_in(state, copy); !swapped) {
    // The old village stays. Its workers run again and take what was kept
    // for them; when its file could not be opened again, they start once
    // a retry opens it.
    if (village_unopened(state)) {
      spawn_reopen_retries(state);
    } else {
      restart_village(state, services);
    }
    return swapped.error();
  }

  if (services.drop_kept_says) services.drop_kept_says(state);
  if (services.close_interrupted_work) services.close_interrupted_work(state);
  state.halted.store(false);
  if (services.start_agent_workers) VORLEN_TRY(services.start_agent_workers(state));
  if (services.halt_if_spent) VORLEN_TRY(services.halt_if_spent(state));
  Event reloaded;
  reloaded.json["type"] = "reloaded";
  state.emit_event(std::move(reloaded));
  return ok_status();
}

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
  restart_village(state, load_services());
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
  bool in_place = fs::exists(fs::symlink_status(paths.db_path, ec));
  bool aside = fs::exists(fs::symlink_status(swap->aside, ec));
  if (!in_place && !aside) {
    // Nothing to finish: neither village the marker names is here. The
    // marker goes, and the start goes on as a first start would.
    return close_swap(paths.root, *swap);
  }
  if (Status back = put_back_if_missing(paths.db_path, swap->aside); !back) {
    return Error::wrap("putting back the village from before an interrupted load (" +
                           db::lossy_path_string(swap->aside) + ", named by " +
                           db::lossy_path_string(marker) + "; rename it to " +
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
Result<std::string> keep_as_save(const Paths& paths, const fs::path& aside) {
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
  std::string base = save_file_name("village set aside by a load", local_now());
  std::string stem = base.substr(0, base.size() - kSaveSuffix.size());
  for (unsigned n = 1;; ++n) {
    std::string file = n == 1 ? base : stem + "-" + std::to_string(n) + std::string(kSaveSuffix);
    fs::path to = paths.saves / file;
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    fs::rename(aside, to, ec);
    if (ec) return os_error(ec.value());
    return file;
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
    auto size = fs::file_size(p, st_ec);
    if (st_ec) continue;
    fs::path log = with_suffix(p, "-wal");
    bool has_log =
        fs::is_regular_file(fs::symlink_status(log, st_ec)) && fs::file_size(log, st_ec) > 0;
    if (size == 0 && !has_log) {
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

Result<std::vector<std::string>> list_saves(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return os_error(ec.value());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec.value());
    std::string name = db::lossy_path_string(it->path().filename());
    if (name.ends_with(kSaveSuffix)) names.push_back(std::move(name));
  }
  if (ec) return os_error(ec.value());
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

Result<Capture> save_capture(const fs::path& folder, std::string_view name, std::string_view ext,
                             std::string_view bytes, const LocalTime& now) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  bool kind_ok = (ext == "png" && bytes.size() >= 4 && starts("\x89PNG")) ||
                 (ext == "mp4" && bytes.size() >= 9 && bytes.substr(4, 4) == "ftyp") ||
                 (ext == "webm" && bytes.size() >= 4 && starts("\x1A\x45\xDF\xA3"));
  if (!kind_ok) return Error(std::string(kWrongKind));
  if (bytes.size() > kMaxCapture) return Error(std::string(kTooBig));

  std::string slug = slugify(name);
  if (slug.size() > kSaveSlugChars) slug.resize(kSaveSlugChars);
  std::string stem = "Dunmir-" + (slug.empty() ? "" : slug + "-") + file_stamp_dashed(now);
  for (unsigned n = 1;; ++n) {
    // Appended piece by piece: GCC 12 at -O2 takes `"-" + std::to_string(n)`
    // for an overlapping copy (-Wrestrict) where there is none.
    std::string file = stem;
    if (n != 1) {
      file += '-';
      file += std::to_string(n);
    }
    file += '.';
    file += ext;
    fs::path path = folder / file;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return os_error(errno);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(fd);
        detail::remove_quietly(path);
        return os_error(e);
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    if (::close(fd) != 0) {
      int e = errno;
      detail::remove_quietly(path);
      return os_error(e);
    }
    return Capture{file, path};
  }
}

}  // namespace vorlen::backup
