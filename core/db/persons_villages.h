// The person's own villages, as this data folder knows them: the identities
// (kv.h `kVillageIdentityKey`) of the villages that were in place here. A
// village that did something in this data folder (named a file it stored,
// kept an agent's workspace or key) is one of these; a village whose
// database came from elsewhere carries an identity of its own, which only
// that village's rows and signed-in pages know, and is none of them.
//
// The record is kept outside the database, in the attachments folder, so
// that loading a save never changes it while a copy of the data folder
// (`cp -r`) and a backup carry it along with the files it speaks for. It
// names:
// - the identity of the village in place at a start, unless that village
//   came in by a load of a save from elsewhere. So the first start with a
//   data folder (fresh, or made by an earlier version, or restored from a
//   backup that carries no record) names the village there, and a start
//   after an earlier version ran and put another village in place names
//   that one;
// - the identities of saves loaded from elsewhere, named before the load
//   puts them in place, so that no later start takes them for the
//   person's.
// Which saves are in the saves folder, or when they came, plays no part,
// but once: the start that first writes the record (the update from a
// version that kept none, under which every village of the folder reached
// the places named by agent ids) notes the foundings of the saves and day
// copies the folder then held ("held <founding> <identity>"), read as
// village files from outside, bounded in number and time, and the places
// it gives the village in place ("adopted <identity> <kind> <id>"). A
// village of a held founding is the person's and shares those places. A
// record an earlier version wrote without them gets them once, from the
// day copies made before it (`record_persons_village`).
//
// Whose a village is, is proven by a secret each of the person's villages
// keeps in its database (kv.h `kVillageSecretKey`, drawn by this program,
// never shown or sent out), of which the record keeps a digest ("secret
// <identity> <proof>"): every save and backup of the village holds it, a
// stranger can't. Beside it the record keeps the village's founding
// (`village_founding`), a digest of its first settlement's and Mayor's rows
// with the times they were made: every copy shares it, but anyone who learns
// or guesses the second it was made can give a file the same, so alone it
// proves nothing, nor does an identity (pages are given it). A village
// without the secret is told by its founding, as an earlier version told
// it, only when it can't have come from a stranger: an earlier version put
// it in place (every village this program opens or loads holds a secret),
// or it was read from a file whose very bytes the folder held at this
// version's first start ("copy <digest>", noted then). Anything else that
// claims a person's identity is given one of its own.
// A village that settles to the person's from an identity the record names
// as from elsewhere (an earlier version drew it when loading the person's
// save) has it noted as carried ("carried <identity> <theirs>"), so that
// what was made under it is theirs and no later village from elsewhere is
// given it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// The record, in the data folder's attachments folder.
inline constexpr std::string_view kPersonsVillagesName = ".villages";
// A record larger than this is not read (it names no village).
inline constexpr std::size_t kMaxPersonsVillagesBytes = 1u << 20;

// The digest (`file_digest`) of the file this program just read a village
// from (a save loaded, a backup restored), which the reading puts in the
// village and its settling takes out: whatever a file brings under this key
// is replaced.
inline constexpr std::string_view kReadFromKey = "read_from_file";

// The reply of the open petitions a village read from a file that is not
// the person's brought: they close unanswered when it is read.
inline constexpr std::string_view kPetitionBroughtReply =
    "this came with a village from elsewhere; ask again here if it is still needed";

// How a village came to be settled: in place at a start (put there by this
// program, by a restore's reading, or by an earlier version), or read by
// this program from a file (a load, or a restore at the start after it).
enum class Came { in_place, read };

// SHA-256 of the bytes of `file`, as 64 hex digits; a failure when it can't
// be read, or not before `until`.
Result<std::string> file_digest(
    const std::filesystem::path& file,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// Whether `identity` has the form of a village's identity (32 lowercase hex
// digits, as `ensure_village_identity` draws it).
bool is_village_identity(std::string_view identity);

// The identity of the village `c` holds; empty when it has none of the
// right form.
Result<std::string> village_identity(Connection& c);

// Whether the village of `identity` is one of the person's own villages of
// this data folder. False for a record that is missing, unreadable or too
// large, and for an identity of the wrong form.
bool is_persons_village(const std::filesystem::path& root, std::string_view identity);

// A digest (64 hex digits) of the village's founding rows: its first
// settlement's id and time, and that settlement's first Mayor's. Rows that
// are never deleted nor changed, so every copy of the village shares it.
// Empty for a village with no settlement.
Result<std::string> village_founding(Connection& c);

// The places without an owner record that a start is about to give the
// village in place (what an earlier version made), by the ids they are
// named with: workspaces; own keys and coding programs' folders.
struct PlacesAtUpdate {
  std::vector<std::int64_t> workspaces;
  std::vector<std::int64_t> agents;
};

// The places whose owner records name a village (by its identity), as the
// start reads them: for the one look back described below.
using PlacesOwnedBy = std::function<PlacesAtUpdate(std::string_view identity)>;

// At start, once the database is open: settles whose the village in place
// is (`settle_village`), then names it as the person's with its founding,
// unless the record names it as one that came from elsewhere. A record that
// is there but can't be read is left as it is, and the failure returned.
// When this start writes the first record (the update from a version that
// kept none) and `at_update` says which places it gives the village, the
// record also notes, in the same write, the other villages the folder held
// then (the foundings of its saves and day copies, see "held" above) and
// those places, which they share with it.
// A record an earlier version wrote without that note gets it once, at the
// first start given `owned_by`, before the village in place is settled and
// in the same write that marks it done (a start stopped before that write
// looks again): the day copies of `backups` that an earlier version without
// a record made (a village in place in this folder when every village
// reached the places by agent ids) are held for the first of the person's
// villages the record names, which took those places, and the places its
// owner records name are shared. Only a day copy without the column and
// table the versions with a record add at each open counts (every village
// in place at a start of such a version was opened, and named in the
// record, before any copy of it was made), and only with an identity it
// could have had here: none, one the record names as the person's (with
// the founding it notes for it, if any), or that of the village an earlier
// version left in place (`live` without a secret), with its founding.
// Saves never count here: anyone can put one in `saves`.
// Once, at this version's first start, the saves and day copies the folder
// holds then that are the person's (by a founding the record notes as
// theirs or as held, or, holding no secret, by an identity it names as
// theirs without a founding) have their bytes noted (see "copy" above);
// a daily copy this start put in place of a damaged village is settled
// after that look.
Status record_persons_village(Connection& live, const std::filesystem::path& root,
                              const PlacesAtUpdate* at_update = nullptr,
                              const PlacesOwnedBy* owned_by = nullptr, Came came = Came::in_place);

// Whether the data folder has a record of its villages (a start of this
// version, or one before it that kept the record, has run there).
bool persons_villages_recorded(const std::filesystem::path& root);

// A failure that says why when the data folder has a record of its villages
// that can't be read (`is_persons_village` then names none).
Status check_persons_villages(const std::filesystem::path& root);

// The places the person's village `identity` shares with another of theirs:
// those the update's start gave `owner` (one of them) while the folder held
// the other. Empty (no owner) when it shares none.
struct SharedPlaces {
  std::string owner;
  std::vector<std::int64_t> workspaces;
  std::vector<std::int64_t> agents;
};
SharedPlaces shared_places(const std::filesystem::path& root, std::string_view identity);

// Settles whose the village in `c` is, and gives it the identity that says
// so:
// - holding the secret the record notes for one of the person's villages,
//   with that village's founding (when noted), it takes that village's
//   identity;
// - else, when `came` is `in_place`, it holds no secret and says it was read
//   from no file, or it was read from a file the record notes as a copy
//   (`kReadFromKey`; a daily copy a start put in place says so too), by its
//   founding: sharing it with one of the person's villages, it takes that
//   village's identity (one of theirs with that founding already stays); of
//   a founding the record notes as held at the update, it is the person's
//   under an identity of its own (the one it has, unless it has none or one
//   the record names already: then one drawn now); a person's village named
//   by an earlier version without its founding keeps its identity;
// - claiming a person's identity otherwise, it is given one of its own,
//   drawn now; else it keeps the identity it has.
// A village settled to the person's holds a secret the record notes.
// A daily copy a start put in place (`in_place`, saying what file it was
// read from) that the record, when there is one, tells as neither the
// person's (by its secret or its bytes) nor a village loaded from
// elsewhere keeps no paired phone nor pairing code.
// A village read from a file (`read`) that is not then the person's has its
// open petitions closed unanswered (`kPetitionBroughtReply`); so has one a
// restore put in place, settled by `record_persons_village`.
// Returns whether the village is then one of the person's.
Result<bool> settle_village(Connection& c, const std::filesystem::path& root,
                            Came came = Came::read);

// For a load: names the village in place as a start does, then settles the
// village of `loaded` (the load's private copy) and names it as one from
// elsewhere unless it is the person's. The load must not go on when this
// fails.
Status name_loaded_village(Connection& live, Connection& loaded, const std::filesystem::path& root);

// After a restore put the attachments of a backup in place of `replaced`
// (the folder the data folder's own were moved to): what the data folder
// knew of its villages stays known. Lines of the replaced record come first
// and win over the backup's for an identity both name.
Status keep_villages_known(const std::filesystem::path& root,
                           const std::filesystem::path& replaced);

// The identities the record names as the person's, read once (for a view
// kept in memory); empty when there is no record or it can't be read.
std::vector<std::string> persons_villages(const std::filesystem::path& root);

// The identities the record names as carried by a village that then
// settled to the person's `identity` by its founding (each also named as
// from elsewhere): what was made under them is that village's. Empty when
// none, or the record can't be read.
std::vector<std::string> carried_into(const std::filesystem::path& root, std::string_view identity);

// A number that changes whenever this program writes the record, so that a
// view of it kept in memory knows when to read it again.
std::uint64_t persons_villages_version();

// Before a load puts the village of `identity` in place: names it as one
// that came from elsewhere, unless it is the person's. The load must not go
// on when this fails.
Status record_village_from_elsewhere(const std::filesystem::path& root, std::string_view identity);

}  // namespace vorlen::db
