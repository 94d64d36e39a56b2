// Saves of the settlement (a copy of the database under a name in the data
// folder's `saves` folder, loaded back while the program runs) and the
// pictures and clips the interface captures into the Downloads folder.
//
// A save carries no paired phones and no pairing codes, like a backup's
// database; loading one keeps the live ones, so that a phone revoked after a
// save stays revoked. A load reads the save as rows into a private database
// of the program's own (db/village_file.h: nothing of the save's schema
// comes along, nor any phone or pairing code of it), which must open,
// migrate and hold a settlement, before any work stops, and swaps the
// files by renames under the database lock: a save that fails leaves the
// old database in use.
//
// Synchronous; runs on the operation's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/platform/data_dir.h"

namespace vorlen {
struct CoreState;
struct LocalTime;
}  // namespace vorlen

namespace vorlen::backup {

inline constexpr std::string_view kNoSuchSave = "no such save";
inline constexpr std::string_view kSaveSuffix = ".vorlen";
inline constexpr std::size_t kSaveSlugChars = 40;

// What a load that held tells when what follows it fails; the reason
// follows. The load stays answered "ok": its village is in place.
inline constexpr std::string_view kWorkersNotStarted =
    "the save was loaded, but the agents' workers did not start; quit Dunmir and start it again "
    "to start them";
inline constexpr std::string_view kAllowanceNotChecked =
    "the save was loaded, but today's spend was not checked against the allowance; quit Dunmir "
    "and start it again to check it";

// What a load needs of the turn engine, which sits above this component; the
// program installs it at start. A member left empty skips its step.
struct LoadServices {
  // Stops every turn and model call and puts the agents at rest, keeping the
  // messages that wait for their turns.
  std::function<void(CoreState&)> stop_all;
  // Lets go of what a STOP ALL still owes of the village replaced: the
  // loaded village's kept messages are the person's and run in their chats.
  // Not called when the load failed and the old village stays.
  std::function<void(CoreState&)> forget_owed_stops;
  // Closes the loaded village's work cut off by the save (turns running,
  // tool calls without results, one note per agent), as a start does,
  // before any worker of it takes a message.
  std::function<void(CoreState&)> close_interrupted_work;
  // One worker for every agent of the village in place, loaded or kept.
  std::function<Status(CoreState&)> start_agent_workers;
  // Halts work again when today's spend already reaches the allowance, else
  // hands over the held work that is due, as a start does.
  std::function<Status(CoreState&)> halt_if_spent;
  // Lets go of the uploads in pieces begun in a temporary chat: the ones
  // open before the load closed with their village. Called once the loaded
  // village is in place.
  std::function<void(CoreState&)> close_temporary_uploads;
  // Fills the loaded village's search indexes in the background: a load
  // makes them again from its rows.
  std::function<void(CoreState&)> fill_search_index;
};
void set_load_services(LoadServices services);

// "<slug of name, first 40 characters>-<stamp>.vorlen".
std::string save_file_name(std::string_view name, const LocalTime& now);

// Writes a save of the live database and returns its file name. A save of
// the same name replaces the older one only once it is complete.
Result<std::string> save_village(CoreState& state, std::string_view name);

// Loads the save `file` (a plain name in the saves folder ending ".vorlen")
// in place of the live database, then restarts the agents' workers and
// announces "reloaded". A clean stop of the program waits for a load under
// way to end (core/state/stop_gate.h); one asked for once the stop has
// begun is refused with `kStoppingNoLoad`. Once the loaded village is in
// place the answer is ok: a failure to start its workers or check the
// allowance is told on standard error and in a notice instead. A load that
// fails after work stopped leaves the old village in place with its
// workers running again, and returns the load's error. When the old file
// cannot even be opened again (a full disk), or cannot take its place
// again from the save's copy, every statement on the database is refused
// with `kVillageNotReopened` until a retry in the background puts it back
// and opens it (or the next start does).
Status load_village(CoreState& state, std::string_view file);

// What a load asked for once the program has begun its clean stop answers.
inline constexpr std::string_view kStoppingNoLoad =
    "Dunmir is quitting, so the save was not loaded; load it again once Dunmir has started";

// What every use of the database answers while a failed load's village
// cannot be opened again; the reason follows it.
inline constexpr std::string_view kVillageNotReopened =
    "the village could not be opened again after a failed load, so nothing is shown or kept "
    "until it opens; make room on the disk (Dunmir tries again every few seconds), or quit "
    "Dunmir and start it again";

// How often a village that could not be opened again is tried again.
inline constexpr std::chrono::seconds kReopenInterval{2};

// Tries now to open again the village a failed load left unopened: puts it
// back in its place when it is still set aside, opens it, starts its
// workers and announces "reloaded". Nothing when the village is open.
Status reopen_village(CoreState& state);

// At start, before the database opens (and in the retry after a failed
// load): ends a load that was never settled, by a kill between its steps or
// a failure whose undoing failed too. No such load was answered "ok", so
// the settlement that was set aside goes back in its place, over the save's
// copy when the copy got there. The marker and the file that lost are
// removed; a marker whose two files are
// both gone, with no village in place, is removed alone (the start founds
// a new village, as a first start does); one that is no ordinary file is
// left unread and in place. Nothing when no load was interrupted; a failure
// to put the settlement back is returned, so that the start never founds a
// new one over it.
Status finish_interrupted_load(const Paths& paths);

// At start, after `finish_interrupted_load`: the villages set aside by loads
// that no marker names any more. They are the person's: with no village in
// place the newest goes back in its place; every other one is kept as a save
// in the saves folder. An empty one (a name claimed before the village
// moved) is removed. Returns what to tell the person, one line each; fails
// when the village cannot go back in its empty place, so that the start
// never founds a new one over it.
Result<std::vector<std::string>> keep_set_aside_villages(const Paths& paths);

// The names in the saves folder that end in ".vorlen", greatest first.
Result<std::vector<std::string>> list_saves(const std::filesystem::path& folder);

// ---- Captures ----

inline constexpr std::size_t kMaxCapture = 83'886'080;
inline constexpr std::string_view kWrongKind =
    "only a PNG picture or an MP4 or WebM clip can be saved";
inline constexpr std::string_view kTooBig = "that clip is too big to save";

struct Capture {
  std::string file;
  std::filesystem::path path;
};

// Checks the bytes against the kind `ext` names and the size limit, then
// writes them to a new file "Dunmir-<slug>-<stamp>.<ext>" in `folder`,
// taking "-2", "-3", ... when the name is taken; an existing file is never
// replaced.
Result<Capture> save_capture(const std::filesystem::path& folder, std::string_view name,
                             std::string_view ext, std::string_view bytes, const LocalTime& now);

}  // namespace vorlen::backup
