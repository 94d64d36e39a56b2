// Saves and their loading; see saves.h. The swap of the files under the
// running program is load_swap.cpp's.
#include "core/backup/saves.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/load_swap.h"
#include "core/base/registered.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/db/open.h"
#include "core/db/persons_villages.h"
#include "core/db/sessions.h"
#include "core/db/sqlite.h"
#include "core/db/village_file.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/state/agent_places.h"
#include "core/state/state.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

constinit Registered<LoadServices> installed;

// The saves of one name in one second that are numbered before a save is
// refused: far past what a person or a phone asks for.
constexpr unsigned kMostSavesOfOneName = 1000;

LoadServices load_services() { return installed.get(); }

// The swap's steps, in load_swap.cpp.
using detail::remove_database_files;
using detail::restart_village;
using detail::spawn_reopen_retries;
using detail::swap_in;
using detail::village_unopened;

bool is_plain_save_name(std::string_view file) {
  if (file.empty() || file == "." || file == "..") return false;
  if (file.find('/') != std::string_view::npos || file.find('\0') != std::string_view::npos) {
    return false;
  }
  return file.ends_with(kSaveSuffix);
}

// A load short of room: its copy of the save beside the village in place.
constexpr std::string_view kNoRoomToLoad = "there isn't room on this disk to load that save";
constexpr std::string_view kVillageAsItWas = "the village in place is as it was";

// Why the save's copy could not be made: the disk's room when it ran out
// (told once the copy is gone, so the room free is the room the load had),
// else the save.
Error not_opened(const fs::path& copy, std::uint64_t needed, Error e) {
  if (detail::is_out_of_room(e)) {
    remove_database_files(copy);
    return Error::wrap(
        detail::no_room(kNoRoomToLoad, copy.parent_path(), needed, kVillageAsItWas).message(),
        std::move(e));
  }
  return Error::wrap("that save can't be opened", std::move(e));
}

// Reads the save as rows into `copy`, a database of the program's own (a
// save may come from anywhere: nothing of its schema comes along, nor any
// phone or pairing code), opens that as the live database would be opened
// (migrations run) and requires a settlement in it. Returns the village's
// identity.
Result<std::string> check_save(const fs::path& save, const fs::path& copy, std::uint64_t needed) {
  if (Status read = db::read_village_rows(save, copy); !read) {
    return not_opened(copy, needed, read.error());
  }
  auto c = db::open_database(copy);
  if (!c) return not_opened(copy, needed, c.error());
  auto count = c->query_value<std::int64_t>("SELECT COUNT(*) FROM vorlens");
  if (!count) return Error::wrap("that save can't be read", count.error());
  if (*count == 0) return Error("that save has no village in it");
  return db::village_identity(*c);
}

// Settles whose the village of the load's copy is before it is in place:
// one of the person's by its founding (it takes that village's identity, a
// save from before villages had one too), else one from elsewhere, named so
// that no start takes it for theirs and the files, workspaces and keys of
// their villages stay out of its reach. The village in place is named
// first, as a start names it.
Status name_loaded_village(CoreState& state, const fs::path& copy) {
  auto loaded = db::Connection::open(copy.string());
  if (!loaded) return loaded.error();
  auto db = state.lock_db();
  return db::name_loaded_village(*db, *loaded, state.paths.root);
}

// What follows a load that held, failing: told on standard error and in a
// notice, the load itself staying answered "ok".
void tell_after_load(CoreState& state, std::string_view what, const Error& e) {
  std::string text = std::string(what) + ": " + e.render();
  std::fprintf(stderr, "%s\n", text.c_str());
  Event notice;
  notice.json["type"] = "notice";
  notice.json["text"] = std::move(text);
  state.emit_event(std::move(notice));
}

}  // namespace

void set_load_services(LoadServices services) { installed.set(std::move(services)); }

LoadServices detail::installed_load_services() { return load_services(); }

std::string save_file_name(std::string_view name, const LocalTime& now) {
  std::string slug = slugify(name);
  if (slug.size() > kSaveSlugChars) slug.resize(kSaveSlugChars);
  return slug + "-" + vorlen::file_stamp(now) + std::string(kSaveSuffix);
}

Result<std::string> save_village(CoreState& state, std::string_view name) {
  const std::string base = save_file_name(name, local_now());
  const fs::path& folder = state.paths.saves;
  // Before the saves folder is made again in a data folder that is gone.
  VORLEN_TRY(detail::check_data_folder(state));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value());
  fs::path copy = VORLEN_TRY(detail::cleaned_database_copy(state, folder, ".save-"));
  // A save never takes the place of another: two under one name within the
  // same second (a save asked twice, from the window and a phone) or a file
  // the person put there keep theirs.
  Result<std::string> file = detail::take_save_name(folder, copy, base);
  if (!file) detail::remove_quietly(copy);
  return file;
}

Status load_village(CoreState& state, std::string_view file) {
  const Error no_such{std::string(kNoSuchSave)};
  if (!is_plain_save_name(file)) return no_such;
  // A clean stop waits for the load from here to its end, so that it is
  // never cut between moving the files and closing the work the save cut;
  // once the stop has begun, no load begins.
  auto under_way = state.stop_gate.enter(StopGate::Kind::work);
  if (!under_way) return Error(std::string(kStoppingNoLoad));
  fs::path save = state.paths.saves / std::string(file);
  struct stat st {};
  if (::lstat(save.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return no_such;
  // No load goes over a village an earlier failed load could not open
  // again: it is tried now, and until it opens the load is refused.
  if (village_unopened(state)) VORLEN_TRY(reopen_village(state));

  // The save is read into a copy beside the village in place.
  const std::uint64_t needed = detail::room_for_rows(save);
  VORLEN_TRY(detail::check_room_for(kNoRoomToLoad, state.paths.root, needed, kVillageAsItWas));
  fs::path copy =
      VORLEN_TRY(detail::claim_unique_file(state.paths.root, kLoadCopyPrefix, ".sqlite"));
  struct RemoveCopy {
    fs::path path;
    ~RemoveCopy() { remove_database_files(path); }
  } remove_copy{copy};
  VORLEN_TRY(check_save(save, copy, needed));
  if (Status named = name_loaded_village(state, copy); !named) {
    return Error::wrap("that save can't be loaded", named.error());
  }
  detail::at_step("load: named");

  LoadServices services = load_services();
  if (services.stop_all) services.stop_all(state);
  state.clear_agent_slots();
  // The temporary chats open now close with the village they are in: their
  // own uploads go once the loaded village is in place, unless it names
  // them itself (it was saved while that chat was open), and so do the
  // uploads in pieces begun in them, which no village names.
  std::vector<db::AttachmentFileRow> temporary = [&] {
    auto db = state.lock_db();
    return db::temporary_chat_files(*db).value_or(std::vector<db::AttachmentFileRow>());
  }();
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

  if (!temporary.empty()) {
    auto db = state.lock_db();
    if (Status removed = db::remove_unnamed_attachment_files(*db, state.paths.root, temporary);
        !removed) {
      std::fprintf(stderr, "a closed temporary chat's files were not removed: %s\n",
                   removed.error().render().c_str());
    }
  }
  if (services.close_temporary_uploads) services.close_temporary_uploads(state);
  if (services.forget_owed_stops) services.forget_owed_stops(state);
  if (services.close_interrupted_work) services.close_interrupted_work(state);
  // A save of the person's that an earlier version loaded under another
  // identity made places under that one: its agents find them among their
  // own before they run. What is left is folded at the next start.
  if (Status folded = fold_carried_agent_places(state); !folded) {
    std::fprintf(stderr, "places made under another identity were not folded: %s\n",
                 folded.error().render().c_str());
  }
  state.halted.store(false);
  // The load holds from here: its answer is "ok" whatever follows. A
  // failure to start the workers or to check the allowance is told on its
  // own, and the check still runs when the workers did not start.
  if (services.start_agent_workers) {
    if (Status started = services.start_agent_workers(state); !started) {
      tell_after_load(state, kWorkersNotStarted, started.error());
    }
  }
  if (services.fill_search_index) services.fill_search_index(state);
  if (services.halt_if_spent) {
    if (Status checked = services.halt_if_spent(state); !checked) {
      tell_after_load(state, kAllowanceNotChecked, checked.error());
    }
  }
  Event reloaded;
  reloaded.json["type"] = "reloaded";
  state.emit_event(std::move(reloaded));
  return ok_status();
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


namespace detail {

Result<std::string> take_save_name(const fs::path& folder, const fs::path& from,
                                   const std::string& base) {
  const std::string stem = base.substr(0, base.size() - kSaveSuffix.size());
  for (unsigned n = 1; n <= kMostSavesOfOneName; ++n) {
    std::string file = n == 1 ? base : stem + "-" + std::to_string(n) + std::string(kSaveSuffix);
    const fs::path target = folder / file;
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system that cannot rename without replacing links instead,
      // which never replaces either.
      rc = ::link(from.c_str(), target.c_str());
      if (rc == 0) remove_quietly(from);
    }
    if (rc != 0) {
      if (errno == EEXIST) continue;
      return os_error(errno);
    }
    // Answered only once the new name is on disk too; one that can't be
    // made to last goes back where it was, under no name the person was
    // given.
    if (Status synced = sync_folder(folder); !synced) {
      std::error_code ec;
      fs::rename(target, from, ec);
      return synced.error();
    }
    return file;
  }
  return Error("too many saves of that name this second; try again in a moment");
}

}  // namespace detail

}  // namespace vorlen::backup
