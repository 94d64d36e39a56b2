// The person's own villages; see persons_villages.h.
#include "core/db/persons_villages.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/base/digest.h"
#include "core/base/hex.h"
#include "core/base/random.h"
#include "core/base/time.h"
#include "core/db/kv.h"
#include "core/db/village_file.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdentityLength = 32;
// No version reads a line that begins with "#", and each keeps it as it
// is: this one is for whoever opens the file.
constexpr std::string_view kVillagesHeader =
    "# the villages of this data folder: \"own <identity>\" for the person's, "
    "\"elsewhere <identity>\" for one loaded from a save made elsewhere; lines of other kinds "
    "follow (founding, carried, held, adopted, secret, copy, and the marks of looks done once), "
    "each a note Dunmir writes and explains in its own source\n";
constexpr std::string_view kOwn = "own ";
constexpr std::string_view kElsewhere = "elsewhere ";
// "founding <identity> <digest>": an earlier version reads only whole lines
// of the two kinds above, and keeps these as they are.
constexpr std::string_view kFounding = "founding ";
// "carried <identity> <identity>": a village that carried the first
// identity (drawn for it when the person's own save was loaded by a version
// that could not yet tell it was theirs) settled to the second by its
// founding. What was made under the first is the second's.
constexpr std::string_view kCarried = "carried ";
// "held <founding> <identity>": the record was first written by a start
// that put the places an earlier version made (which every village of the
// folder then reached) in the hands of the person's village of that
// identity, while a save or day copy of the village of that founding lay in
// the folder. That village is the person's too, and shares those places.
constexpr std::string_view kHeld = "held ";
// "adopted <identity> workspace <id>", "adopted <identity> agent <id>": the
// places (a workspace; own keys and program folders) that start gave to the
// village of the identity; only these are shared.
constexpr std::string_view kAdopted = "adopted ";
// A whole line: the start that noted the villages held at the update, or
// that looked for them once in the day copies of a record an earlier
// version wrote without them, has run; none looks again.
constexpr std::string_view kHeldLookedFor = "held looked for";
// "secret <identity> <proof>": the proof (`secret_proof`) of a secret a
// copy of the person's village of that identity keeps in its database
// (kVillageSecretKey). Drawn by this program, never shown or sent out: a
// village that holds it is that village, whatever else it says.
constexpr std::string_view kSecret = "secret ";
// "copy <digest>": the digest of a file's bytes (`file_digest`) that lay in
// the folder's saves or day copies at this version's first start, and was
// of one of the person's villages by its founding (or, holding no secret,
// by an identity the record names as theirs without a founding), or of one
// held at the update. A village read from a file of those bytes (which an
// earlier version made, and which holds no secret) is told by its founding
// as that version told it.
constexpr std::string_view kCopy = "copy ";
// A whole line: the start that noted the copies has run; none looks again.
constexpr std::string_view kCopiesLookedFor = "copies looked for";
constexpr std::string_view kWorkspaceKind = "workspace";
constexpr std::string_view kAgentKind = "agent";
// What the first start reads of the folder's saves and day copies: at most
// this many files, all within this time, so the update's start is never held
// up for long; what is left is not noted.
constexpr std::size_t kMostHeldFiles = 200;
constexpr std::size_t kMostHeldEntries = 10'000;
constexpr std::chrono::milliseconds kHeldReadTime{5000};
// The most places noted as shared, of each kind: the program makes one of
// each per agent.
constexpr std::size_t kMostAdoptedPlaces = 2'000;

// Changes with every write of the record by this program.
std::atomic<std::uint64_t> record_writes{0};

// Reading, then writing again, one at a time within the program.
std::mutex record_lock;

fs::path villages_record_path(const fs::path& root) {
  return root / "attachments" / std::string(kPersonsVillagesName);
}

// The record's text: empty when there is none; an error when it is there
// and can't be read, or is larger than any record this program writes.
Result<std::string> read_record(const fs::path& root) {
  const fs::path path = villages_record_path(root);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::string();
  auto text = read_file_at_most(path, kMaxPersonsVillagesBytes);
  if (!text.ok()) return Error::wrap("the record of this data folder's villages", text.error());
  if (!text.value()) {
    return Error("the record of this data folder's villages " + path.string() +
                 " is larger than any Dunmir writes; move it out of the way");
  }
  return std::move(*text.value());
}

// Whether the record names `identity` as `kind`: a whole line.
bool record_names(std::string_view record, std::string_view kind, std::string_view identity) {
  const std::string line = std::string(kind) + std::string(identity);
  for (std::size_t at = record.find(line); at != std::string_view::npos;
       at = record.find(line, at + 1)) {
    bool starts = at == 0 || record[at - 1] == '\n';
    bool ends = at + line.size() == record.size() || record[at + line.size()] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

// A record the program was writing when it stopped: write_file_atomic's
// ".<name>.tmp-<pid>-<n>".
void remove_half_written_villages(const fs::path& folder) {
  const std::string prefix = "." + std::string(kPersonsVillagesName) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (!fs::is_regular_file(it->symlink_status(st))) continue;
    if (it->path().filename().native().starts_with(prefix)) fs::remove(it->path(), st);
  }
}

// Writes `record` in place of the record.
Status write_record(const fs::path& root, std::string record) {
  if (record.size() > kMaxPersonsVillagesBytes) {
    return Error("the record of this data folder's villages is full");
  }
  const fs::path folder = root / "attachments";
  VORLEN_TRY(create_private_dir(folder));
  remove_half_written_villages(folder);
  VORLEN_TRY(write_file_atomic(villages_record_path(root), record));
  record_writes.fetch_add(1);
  return sync_folder(folder);
}

// Appends a line to the record's text.
void append_line(std::string& record, std::string_view line) {
  if (record.empty()) record = kVillagesHeader;
  if (record.back() != '\n') record += '\n';
  record += line;
  record += '\n';
}

// The lines of the record, each without its end.
std::vector<std::string_view> lines_of(std::string_view record) {
  std::vector<std::string_view> out;
  while (!record.empty()) {
    std::size_t end = record.find('\n');
    out.push_back(record.substr(0, end));
    if (end == std::string_view::npos) break;
    record.remove_prefix(end + 1);
  }
  return out;
}

// The founding the record keeps beside `identity`; empty when none.
std::string founding_of(std::string_view record, std::string_view identity) {
  for (std::string_view line : lines_of(record)) {
    if (!line.starts_with(kFounding)) continue;
    line.remove_prefix(kFounding.size());
    if (line.size() > identity.size() && line.starts_with(identity) &&
        line[identity.size()] == ' ') {
      return std::string(line.substr(identity.size() + 1));
    }
  }
  return {};
}

// The first of the person's villages the record gives `founding`; empty
// when none.
std::string persons_village_founded(std::string_view record, std::string_view founding) {
  for (std::string_view line : lines_of(record)) {
    if (!line.starts_with(kFounding)) continue;
    line.remove_prefix(kFounding.size());
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != founding) continue;
    std::string_view identity = line.substr(0, space);
    if (is_village_identity(identity) && record_names(record, kOwn, identity)) {
      return std::string(identity);
    }
  }
  return {};
}

// The digest `village_founding` gives of the founding rows.
std::string founding_digest(const FoundingRows& rows) {
  std::string text = "settlement";
  for (const std::string* v :
       {&rows.settlement_id, &rows.settlement_at, &rows.mayor_id, &rows.mayor_at}) {
    if (v == &rows.mayor_id) text += "\nmayor";
    // Each value with its length in front: no two sets of rows share a text.
    text += " " + std::to_string(v->size()) + ":" + *v;
  }
  return sha256_hex(text);
}

// The person's village a `held` line of the record gives `founding` to;
// empty when none.
std::string held_by(std::string_view record, std::string_view founding) {
  if (founding.empty()) return {};
  const std::string head = std::string(kHeld) + std::string(founding) + " ";
  for (std::string_view line : lines_of(record)) {
    if (!line.starts_with(head)) continue;
    std::string_view identity = line.substr(head.size());
    if (is_village_identity(identity)) return std::string(identity);
  }
  return {};
}

// What the record keeps of a village's secret: never the secret itself.
std::string secret_proof(std::string_view secret) {
  return secret.empty() ? std::string() : sha256_hex("village secret " + std::string(secret));
}

// The secret the village `c` keeps; empty when none of the right form.
Result<std::string> village_secret(Connection& c) {
  auto value = VORLEN_TRY(kv_get(c, kVillageSecretKey));
  if (!value || value->size() != 2 * kIdentityLength ||
      !std::all_of(value->begin(), value->end(),
                   [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); })) {
    return std::string();
  }
  return std::move(*value);
}

// The person's village the record notes `proof` for, whose founding (when
// noted) is `founding`; empty when none.
std::string persons_village_of_proof(std::string_view record, std::string_view proof,
                                     std::string_view founding) {
  if (proof.empty()) return {};
  for (std::string_view line : lines_of(record)) {
    if (!line.starts_with(kSecret) || !line.ends_with(proof)) continue;
    line.remove_prefix(kSecret.size());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != proof) continue;
    const std::string_view identity = line.substr(0, space);
    if (!is_village_identity(identity) || !record_names(record, kOwn, identity) ||
        record_names(record, kElsewhere, identity)) {
      continue;
    }
    const std::string noted = founding_of(record, identity);
    if (noted.empty() || noted == founding) return std::string(identity);
  }
  return {};
}

// Whether the record notes any secret for `identity`.
bool has_secret_noted(std::string_view record, std::string_view identity) {
  const std::string head = std::string(kSecret) + std::string(identity) + " ";
  for (std::string_view line : lines_of(record)) {
    if (line.starts_with(head)) return true;
  }
  return false;
}

// Gives the village `c`, the person's under `identity`, a secret the record
// notes for it, unless it holds one already: drawn now, noted and written
// before the village keeps it, so that a stop in between leaves a line that
// proves nothing rather than a village that can't prove itself.
// A village in place whose identity has no secret noted keeps the one it
// holds (the record was lost, or an earlier version's restore put another
// in its place): only this program draws one, and none came with a load.
Status keep_secret(Connection& c, const fs::path& root, std::string& record,
                   std::string_view identity, bool& changed, Came came) {
  const std::string proof = secret_proof(VORLEN_TRY(village_secret(c)));
  const std::string line = std::string(kSecret) + std::string(identity) + " " + proof;
  if (!proof.empty() && record_names(record, "", line)) return ok_status();
  if (!proof.empty() && came == Came::in_place && !has_secret_noted(record, identity)) {
    append_line(record, line);
    changed = true;
    return ok_status();
  }
  const std::string secret = hex_lower(VORLEN_TRY(random_bytes(kIdentityLength)));
  append_line(record, std::string(kSecret) + std::string(identity) + " " + secret_proof(secret));
  VORLEN_TRY(write_record(root, record));
  changed = false;
  return kv_set(c, kVillageSecretKey, secret);
}

// Names `identity` as the person's with `founding` (when not empty) in
// `record`, unless the record names it as one from elsewhere, and notes the
// founding unless one is noted for it already. Whether it changed.
bool name_as_persons(std::string& record, std::string_view identity, std::string_view founding) {
  if (record_names(record, kElsewhere, identity)) return false;
  bool changed = false;
  if (!record_names(record, kOwn, identity)) {
    append_line(record, std::string(kOwn) + std::string(identity));
    changed = true;
  }
  if (!founding.empty() && founding_of(record, identity).empty()) {
    append_line(record,
                std::string(kFounding) + std::string(identity) + " " + std::string(founding));
    changed = true;
  }
  return changed;
}

// Adds "<kind><identity>" to the record unless it names the identity
// already, either way.
Status add_to_record(const fs::path& root, std::string_view kind, std::string_view identity) {
  std::lock_guard hold(record_lock);
  std::string record = VORLEN_TRY(read_record(root));
  if (record_names(record, kOwn, identity) || record_names(record, kElsewhere, identity))
    return ok_status();
  append_line(record, std::string(kind) + std::string(identity));
  return write_record(root, std::move(record));
}

// Whether the record names `identity` as carried by a village that settled
// to one of the person's.
bool carried_by_persons(std::string_view record, std::string_view identity) {
  const std::string head = std::string(kCarried) + std::string(identity) + " ";
  for (std::string_view line : lines_of(record)) {
    if (line.starts_with(head)) return true;
  }
  return false;
}

// A village from elsewhere brings no request for a right: what one of its
// open petitions shows the person is the file's word, not what approving it
// would do (a command, a path, an address), so they close unanswered and
// its agents ask again here if they still need to.
Status close_petitions_brought(Connection& c) {
  VORLEN_TRY(c.execute(
      "UPDATE petitions SET status='denied', reply=?, resolved_at=? WHERE status='open'",
      {std::string(kPetitionBroughtReply), now_rfc3339()}));
  return ok_status();
}

// `settle_village` with the record lock held and the record read; changes
// `record` when the village is to be named in it.
Result<bool> settle_locked(Connection& c, const fs::path& root, std::string& record, bool& changed,
                           Came came) {
  const std::string founding = VORLEN_TRY(village_founding(c));
  std::string identity = VORLEN_TRY(village_identity(c));
  const std::string secret = VORLEN_TRY(village_secret(c));
  // The digest of the file this program just read the village from; only
  // that reading (or a daily copy put in place at a start) sets it, and it
  // goes with this settling.
  const std::string file = VORLEN_TRY(kv_get(c, kReadFromKey)).value_or("");
  // The person's village whose secret it holds, and whose founding (when
  // noted) it shares, as every copy of that village does.
  const std::string theirs = persons_village_of_proof(record, secret_proof(secret), founding);
  // Without that secret, its founding (which anyone who learns the second
  // it was made can give a file) and its identity (which pages are given)
  // tell whose it is only of a village no stranger could have handed over:
  // one an earlier version put in place (every village this program opens
  // or loads holds a secret), or one read from a file whose very bytes the
  // folder held at this version's first start. A village in place that
  // says what file it was read from was put there by this program (a
  // daily copy standing in, or a start cut short before its settling), so
  // only that file tells.
  const bool from_copy = !file.empty() && record_names(record, kCopy, file);
  const bool told =
      came == Came::in_place ? secret.empty() && (file.empty() || from_copy) : from_copy;
  // A daily copy put in place at this start brings the phones paired and
  // the codes given in the village it copied: those of a village this
  // folder had in place, the person's by its secret or its bytes, or one
  // the record names as loaded from elsewhere (whose phones the person
  // paired here). Any other (anyone can put a file in backups/, and give it
  // the identity pages are sent) brings none: the person pairs their phones
  // again. A folder with no record yet (the update from a version that kept
  // none) knows no village to tell it from, and names it the person's, as
  // the village an earlier version left in place. Gone before what tells it
  // goes, so a stop in between leaves the next start to do it.
  const bool had_here =
      !theirs.empty() || told ||
      (is_village_identity(identity) && record_names(record, kElsewhere, identity));
  if (came == Came::in_place && !file.empty() && !record.empty() && !had_here) {
    VORLEN_TRY(c.exec("DELETE FROM devices; DELETE FROM pair_codes;"));
  }
  VORLEN_TRY(kv_delete(c, kReadFromKey));
  // The person's village whose secret it holds: that village.
  if (!theirs.empty()) {
    if (identity == theirs) return true;
    // An identity the record names as from elsewhere, carried by this very
    // village: what was made under it is theirs. Noted before the village
    // lets it go, so a stop in between leaves it to the next start.
    const std::string line = std::string(kCarried) + identity + " " + theirs;
    if (is_village_identity(identity) && record_names(record, kElsewhere, identity) &&
        !record_names(record, "", line)) {
      append_line(record, line);
      VORLEN_TRY(write_record(root, record));
      changed = false;
    }
    VORLEN_TRY(kv_set(c, kVillageIdentityKey, theirs));
    return true;
  }
  const bool persons = record_names(record, kOwn, identity);
  if (!told) {
    // The identity of one of the person's villages, or one that a village
    // of theirs carried, or none to keep (a village with no settlement yet
    // is left as it is).
    if (persons || carried_by_persons(record, identity) ||
        (identity.empty() && !founding.empty())) {
      VORLEN_TRY(kv_set(c, kVillageIdentityKey, hex_lower(VORLEN_TRY(random_bytes(16)))));
    }
    return false;
  }
  if (founding.empty()) {
    if (!is_village_identity(identity) || !persons) return false;
    VORLEN_TRY(keep_secret(c, root, record, identity, changed, came));
    return true;
  }
  const std::string noted = persons ? founding_of(record, identity) : std::string();
  if (persons && noted == founding) {
    VORLEN_TRY(keep_secret(c, root, record, identity, changed, came));
    return true;
  }
  if (std::string theirs = persons_village_founded(record, founding); !theirs.empty()) {
    // As for a village holding their secret, above.
    const std::string line = std::string(kCarried) + identity + " " + theirs;
    if (is_village_identity(identity) && identity != theirs &&
        record_names(record, kElsewhere, identity) && !record_names(record, "", line)) {
      append_line(record, line);
      VORLEN_TRY(write_record(root, record));
      changed = false;
    }
    VORLEN_TRY(kv_set(c, kVillageIdentityKey, theirs));
    VORLEN_TRY(keep_secret(c, root, record, theirs, changed, came));
    return true;
  }
  if (persons && noted.empty()) {
    // Named the person's by an earlier version, which kept no founding:
    // kept theirs, so that nothing of theirs is hidden.
    changed = name_as_persons(record, identity, founding) || changed;
    VORLEN_TRY(keep_secret(c, root, record, identity, changed, came));
    return true;
  }
  if (held_by(record, founding) != "") {
    // A village this folder held at the update, which reached the places
    // an earlier version made as the village in place then did: the
    // person's, under an identity of its own (never another village's, nor
    // one a village from elsewhere came with), so that what is tagged with
    // an identity and each village's chats stay apart.
    if (is_village_identity(identity) && record_names(record, kElsewhere, identity) &&
        !carried_by_persons(record, identity)) {
      // One an earlier version with a record took for a village from
      // elsewhere under this identity: what it made so is this village's,
      // as for one that settles to the person's by its founding. Named with
      // it before the village lets it go, so a stop in between leaves the
      // next start to find it by its founding.
      const std::string drawn = hex_lower(VORLEN_TRY(random_bytes(16)));
      append_line(record, std::string(kCarried) + identity + " " + drawn);
      name_as_persons(record, drawn, founding);
      VORLEN_TRY(write_record(root, record));
      changed = false;
      VORLEN_TRY(kv_set(c, kVillageIdentityKey, drawn));
      VORLEN_TRY(keep_secret(c, root, record, drawn, changed, came));
      return true;
    }
    if (identity.empty() || persons || carried_by_persons(record, identity)) {
      identity = hex_lower(VORLEN_TRY(random_bytes(16)));
      VORLEN_TRY(kv_set(c, kVillageIdentityKey, identity));
    }
    changed = name_as_persons(record, identity, founding) || changed;
    VORLEN_TRY(keep_secret(c, root, record, identity, changed, came));
    return true;
  }
  if (persons || identity.empty() || carried_by_persons(record, identity)) {
    // The identity of another of the person's villages, or one that a
    // village of theirs carried and whose places are now theirs, or none
    // to keep.
    VORLEN_TRY(kv_set(c, kVillageIdentityKey, hex_lower(VORLEN_TRY(random_bytes(16)))));
  }
  return false;
}

// The files of `folder` whose names begin with `prefix` and end with
// `suffix`, ordinary files only, in the order of their names; at most
// `kMostHeldFiles` of the first `kMostHeldEntries` entries listed.
std::vector<fs::path> held_files(const fs::path& folder, std::string_view prefix,
                                 std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMostHeldEntries) break;
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::error_code st;
    if (fs::is_regular_file(it->symlink_status(st))) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  if (out.size() > kMostHeldFiles) out.resize(kMostHeldFiles);
  return out;
}

// Notes the digest of `file`'s bytes as a copy of one of the person's
// villages (see kCopy); nothing when it can't be read by `until`.
void note_copy(std::string& record, const fs::path& file,
               std::chrono::steady_clock::time_point until) {
  auto digest = file_digest(file, until);
  if (!digest.ok()) return;
  const std::string line = std::string(kCopy) + *digest;
  if (!record_names(record, "", line)) append_line(record, line);
}

// Calls `each(file, founding digest, rows, until)` for the saves and day
// copies the folder holds, each read as a village file from outside within
// what is left of `kHeldReadTime`; a file that can't be read so is skipped.
template <typename Each>
void for_each_held_founding(const fs::path& root, Each&& each) {
  std::vector<fs::path> files = held_files(root / "saves", "", ".vorlen");
  for (fs::path& f : held_files(root / "backups", "daily-", ".sqlite")) files.push_back(f);
  const auto until = std::chrono::steady_clock::now() + kHeldReadTime;
  for (const fs::path& file : files) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto rows = read_founding_rows(file, left);
    if (!rows.ok() || rows->settlement_id.empty()) continue;
    each(file, founding_digest(*rows), *rows, until);
  }
}

// Notes in `record`, for the start that first writes it, the villages the
// folder holds besides the one in place (`identity`, founded `founding`):
// the foundings of its saves and day copies, each read as a village file
// from outside within what is left of `kHeldReadTime`, a file that can't be
// read so skipped; then the places that start gives the village in place.
void note_held_villages(std::string& record, const fs::path& root, std::string_view identity,
                        std::string_view founding, const PlacesAtUpdate& at_update) {
  std::vector<std::string> noted;
  for_each_held_founding(root, [&](const fs::path& file, std::string held, auto&, auto until) {
    note_copy(record, file, until);
    if (held == founding || std::find(noted.begin(), noted.end(), held) != noted.end()) return;
    append_line(record, std::string(kHeld) + held + " " + std::string(identity));
    noted.push_back(std::move(held));
  });
  if (noted.empty()) return;
  auto note = [&](std::string_view kind, const std::vector<std::int64_t>& ids) {
    for (std::size_t i = 0; i < ids.size() && i < kMostAdoptedPlaces; ++i) {
      append_line(record, std::string(kAdopted) + std::string(identity) + " " + std::string(kind) +
                              " " + std::to_string(ids[i]));
    }
  };
  note(kWorkspaceKind, at_update.workspaces);
  note(kAgentKind, at_update.agents);
}

// The first of the person's villages the record names: the village in place
// at the start that first wrote it, to which that start gave, by owner
// records, the places the version before it made. Empty when none.
std::string first_persons_village(std::string_view record) {
  for (std::string_view line : lines_of(record)) {
    if (!line.starts_with(kOwn)) continue;
    line.remove_prefix(kOwn.size());
    if (is_village_identity(line) && !record_names(record, kElsewhere, line)) {
      return std::string(line);
    }
  }
  return {};
}

// Whether a day copy, read by `read_founding_rows`, was made by a version
// before any record of villages. A day copy is the village in place at a
// start, opened first, and every version that kept a record but the very
// first added the held messages' `session_id` at that open (the earliest
// of them at least the table of a temporary chat's earlier sessions): a
// copy with neither was made while every village reached the places by
// agent ids. The very first version with a record added neither, so its
// copies count as the version's before it would.
// A copy with either never counts, whatever its identity: the record named
// its village before the copy was made, as the person's (whose places are
// theirs already) or as one from elsewhere, and a record it doesn't name is
// one that was lost since. A `pending_says` that is not a plain table tells
// nothing, so its file doesn't count either.
bool made_before_any_record(const FoundingRows& rows) {
  return rows.says != SaysTable::other && !rows.says_session && !rows.earlier_sessions;
}

// The village an earlier version left in place: its identity and founding,
// when it holds no secret (a village this program loaded or settled as the
// person's holds one).
struct LeftInPlace {
  std::string identity, founding;
};

// Whether a day copy made before any record carries an identity it could
// have had in this folder: none (a version before identities); one the
// record names as the person's, with the founding it notes for it (or
// none noted); or that of the village an earlier version left in place,
// with its founding (that version took the person's own save for one from
// elsewhere, and the village has been in place since). An identity the
// record doesn't name, names as from elsewhere for another village, or
// names with another founding, is what anyone may give a file.
bool could_be_persons_day_copy(std::string_view record, const FoundingRows& rows,
                               const LeftInPlace& in_place) {
  const std::string& identity = *rows.identity;
  if (identity.empty()) return true;
  if (!is_village_identity(identity)) return false;
  const std::string founding = founding_digest(rows);
  if (record_names(record, kOwn, identity) && !record_names(record, kElsewhere, identity)) {
    const std::string noted = founding_of(record, identity);
    return noted.empty() || noted == founding;
  }
  return identity == in_place.identity && founding == in_place.founding;
}

// Notes in `record`, written by an earlier version without the villages held
// at the update: the foundings of the day copies a version before any record
// made (`made_before_any_record`) whose identity is one they could have had
// here (`could_be_persons_day_copy`), held for the person's first village,
// with the places its owner records name, read by `owned_by`. Bounded as
// `note_held_villages`; a file that can't be read so is skipped. Marks the
// look as done whatever it found.
void note_held_day_copies(std::string& record, const fs::path& root, const PlacesOwnedBy& owned_by,
                          const LeftInPlace& in_place) {
  const std::string owner = first_persons_village(record);
  std::vector<std::string> noted;
  if (!owner.empty()) {
    const auto until = std::chrono::steady_clock::now() + kHeldReadTime;
    for (const fs::path& file : held_files(root / "backups", "daily-", ".sqlite")) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto rows = read_founding_rows(file, left);
      // A day copy the program made has a plain key-value table: a file
      // without one is not one.
      if (!rows.ok() || rows->settlement_id.empty() || !rows->identity ||
          !made_before_any_record(*rows) || !could_be_persons_day_copy(record, *rows, in_place)) {
        continue;
      }
      std::string held = founding_digest(*rows);
      // One of the person's villages already, or held already.
      if (!persons_village_founded(record, held).empty() || !held_by(record, held).empty() ||
          std::find(noted.begin(), noted.end(), held) != noted.end()) {
        continue;
      }
      append_line(record, std::string(kHeld) + held + " " + owner);
      note_copy(record, file, until);
      noted.push_back(std::move(held));
    }
  }
  if (!noted.empty()) {
    const PlacesAtUpdate places = owned_by(owner);
    auto note = [&](std::string_view kind, const std::vector<std::int64_t>& ids) {
      for (std::size_t i = 0; i < ids.size() && i < kMostAdoptedPlaces; ++i) {
        const std::string line =
            std::string(kAdopted) + owner + " " + std::string(kind) + " " + std::to_string(ids[i]);
        if (!record_names(record, "", line)) append_line(record, line);
      }
    };
    note(kWorkspaceKind, places.workspaces);
    note(kAgentKind, places.agents);
  }
  append_line(record, kHeldLookedFor);
}

// Whether a file an earlier version made (`rows`, holding no secret) is of
// a village the record names as the person's without a founding: the
// earliest versions with a record kept none, and a village of theirs that
// has not been in place since is known by its identity alone.
bool of_persons_village_without_founding(std::string_view record, const FoundingRows& rows) {
  if (rows.secret || !rows.identity || !is_village_identity(*rows.identity)) return false;
  const std::string& identity = *rows.identity;
  return record_names(record, kOwn, identity) && !record_names(record, kElsewhere, identity) &&
         founding_of(record, identity).empty();
}

// Notes in `record` the digests of the saves and day copies the folder
// holds that are of one of the person's villages (by their founding, or by
// an identity the record names without one) or of one held at the update,
// bounded as `note_held_villages`; then marks the look as done. Given
// `only`, those of that founding alone; with `mark` false, no mark.
void note_copies(std::string& record, const fs::path& root, std::string_view only = {},
                 bool mark = true) {
  for_each_held_founding(root, [&](const fs::path& file, const std::string& founding,
                                   const FoundingRows& rows, auto until) {
    if (!only.empty() ? founding != only
                      : persons_village_founded(record, founding).empty() &&
                            held_by(record, founding).empty() &&
                            !of_persons_village_without_founding(record, rows)) {
      return;
    }
    note_copy(record, file, until);
  });
  if (only.empty() && mark) append_line(record, kCopiesLookedFor);
}

}  // namespace

Result<std::string> file_digest(const fs::path& file, std::chrono::steady_clock::time_point until) {
  std::FILE* f = std::fopen(file.c_str(), "rbe");
  if (!f) return os_error("reading " + file.string(), errno);
  struct Close {
    std::FILE* f;
    ~Close() { std::fclose(f); }
  } close{f};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("no digest could be made");
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      return Error("no digest could be made");
    }
    if (n < buf.size()) break;
    if (std::chrono::steady_clock::now() > until) {
      return Error("reading " + file.string() + " took too long");
    }
  }
  if (std::ferror(f)) return os_error("reading " + file.string(), EIO);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return Error("no digest could be made");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

bool is_village_identity(std::string_view identity) {
  return identity.size() == kIdentityLength &&
         std::all_of(identity.begin(), identity.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> village_identity(Connection& c) {
  auto row =
      VORLEN_TRY(c.query_opt("SELECT CAST(value AS TEXT) FROM kv WHERE key=? AND length(value)=?",
                             {kVillageIdentityKey, static_cast<std::int64_t>(kIdentityLength)}));
  if (!row) return std::string();
  auto value = row->get<std::string>(0);
  if (!value.ok() || !is_village_identity(*value)) return std::string();
  return std::move(value).value();
}

bool is_persons_village(const fs::path& root, std::string_view identity) {
  if (!is_village_identity(identity)) return false;
  auto record = read_record(root);
  return record.ok() && record_names(*record, kOwn, identity);
}

Result<std::string> village_founding(Connection& c) {
  auto row = VORLEN_TRY(c.query_opt(
      "SELECT CAST(v.id AS TEXT), CAST(v.created_at AS TEXT), CAST(a.id AS TEXT), "
      "CAST(a.created_at AS TEXT) "
      "FROM (SELECT id, created_at FROM vorlens ORDER BY id LIMIT 1) v "
      "LEFT JOIN agents a ON a.id=(SELECT id FROM agents WHERE vorlen_id=v.id AND is_mayor=1 "
      "ORDER BY id LIMIT 1)"));
  if (!row) return std::string();
  FoundingRows rows;
  std::string* values[] = {&rows.settlement_id, &rows.settlement_at, &rows.mayor_id,
                           &rows.mayor_at};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = row->get<std::optional<std::string>>(i);
    if (!value.ok()) return std::move(value).error();
    *values[i] = value->value_or("");
  }
  return founding_digest(rows);
}

Status record_persons_village(Connection& live, const fs::path& root,
                              const PlacesAtUpdate* at_update, const PlacesOwnedBy* owned_by,
                              Came came) {
  std::lock_guard hold(record_lock);
  std::string record = VORLEN_TRY(read_record(root));
  const bool first = record.empty();
  bool changed = false;
  // Before the village in place is settled, so that it is found among
  // those held when it is one of them.
  const bool had_secret = !VORLEN_TRY(village_secret(live)).empty();
  if (!first && owned_by && *owned_by && !record_names(record, kHeldLookedFor, "")) {
    LeftInPlace in_place;
    // One this program read from a file says so, and was left by none.
    if (came == Came::in_place && !had_secret &&
        !VORLEN_TRY(kv_get(live, kReadFromKey)).has_value()) {
      in_place = {VORLEN_TRY(village_identity(live)), VORLEN_TRY(village_founding(live))};
    }
    note_held_day_copies(record, root, *owned_by, in_place);
    changed = true;
  }
  // A daily copy this start put in place of a damaged village is told by
  // its bytes, which lay in the folder before this start: at this
  // version's first start, the copies are looked for before it is settled
  // too (the look that marks it done follows, once the village in place
  // is named).
  if (!first && came == Came::in_place && !record_names(record, kCopiesLookedFor, "") &&
      VORLEN_TRY(kv_get(live, kReadFromKey)).has_value()) {
    note_copies(record, root, {}, false);
    changed = true;
  }
  if (!VORLEN_TRY(settle_locked(live, root, record, changed, came)) && came == Came::read) {
    VORLEN_TRY(close_petitions_brought(live));
  }
  std::string identity = VORLEN_TRY(village_identity(live));
  if (is_village_identity(identity)) {
    const std::string founding = VORLEN_TRY(village_founding(live));
    const bool new_own = !record_names(record, kOwn, identity);
    changed = name_as_persons(record, identity, founding) || changed;
    // A village an earlier version made, named the person's for the first
    // time (a restore of its backup, or a load by that version) and sharing
    // its founding with none of theirs: the saves of it the folder holds
    // now are its copies, as at an update.
    if (!first && new_own && !had_secret && !founding.empty() &&
        record_names(record, kOwn, identity) &&
        persons_village_founded(record, founding) == identity &&
        held_by(record, founding).empty()) {
      note_copies(record, root, founding);
    }
    if (first && at_update && record_names(record, kOwn, identity)) {
      note_held_villages(record, root, identity, founding, *at_update);
      append_line(record, kHeldLookedFor);
      changed = true;
    }
    if (record_names(record, kOwn, identity) && !record_names(record, kElsewhere, identity)) {
      VORLEN_TRY(keep_secret(live, root, record, identity, changed, came));
    }
  }
  // Once, at this version's first start, with the villages in place and
  // held known.
  if (!record.empty() && !record_names(record, kCopiesLookedFor, "")) {
    note_copies(record, root);
    changed = true;
  }
  if (!changed) return ok_status();
  return write_record(root, std::move(record));
}

bool persons_villages_recorded(const fs::path& root) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(villages_record_path(root), ec));
}

Status check_persons_villages(const fs::path& root) {
  auto record = read_record(root);
  if (!record.ok()) return std::move(record).error();
  return ok_status();
}

Result<bool> settle_village(Connection& c, const fs::path& root, Came came) {
  std::lock_guard hold(record_lock);
  std::string record = VORLEN_TRY(read_record(root));
  bool changed = false;
  bool persons = VORLEN_TRY(settle_locked(c, root, record, changed, came));
  if (!persons && came == Came::read) VORLEN_TRY(close_petitions_brought(c));
  if (changed) VORLEN_TRY(write_record(root, std::move(record)));
  return persons;
}

Status name_loaded_village(Connection& live, Connection& loaded, const fs::path& root) {
  VORLEN_TRY(record_persons_village(live, root));
  if (VORLEN_TRY(settle_village(loaded, root, Came::read))) return ok_status();
  // A village from elsewhere holds a secret of its own, so that in place
  // it is never taken for one an earlier version left there.
  if (VORLEN_TRY(village_secret(loaded)).empty()) {
    VORLEN_TRY(
        kv_set(loaded, kVillageSecretKey, hex_lower(VORLEN_TRY(random_bytes(kIdentityLength)))));
  }
  return record_village_from_elsewhere(root, VORLEN_TRY(village_identity(loaded)));
}

Status record_village_from_elsewhere(const fs::path& root, std::string_view identity) {
  // A village without an identity of the right form is the person's in no
  // record: there is nothing to name.
  if (!is_village_identity(identity)) return ok_status();
  return add_to_record(root, kElsewhere, identity);
}

Status keep_villages_known(const fs::path& root, const fs::path& replaced) {
  const fs::path kept = replaced / "attachments" / std::string(kPersonsVillagesName);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(kept, ec))) return ok_status();
  // A record of the folder's that can't be read names no village, as before.
  auto read_before = read_record(replaced);
  if (!read_before.ok()) return ok_status();
  const std::string before = std::move(read_before).value();
  std::lock_guard hold(record_lock);
  // One the backup brought that can't be read names none either; it is
  // set aside with what the restore replaced, so that the folder's own
  // takes its place.
  auto read_brought = read_record(root);
  std::string brought;
  if (read_brought.ok()) {
    brought = std::move(read_brought).value();
  } else {
    fs::path aside = replaced / "villages-brought";
    for (unsigned n = 1; fs::exists(fs::symlink_status(aside, ec)) && n < 100; ++n) {
      aside = replaced / ("villages-brought." + std::to_string(n));
    }
    fs::rename(villages_record_path(root), aside, ec);
    if (ec) return ok_status();
  }
  std::string record = before;
  auto unknown_here = [&](std::string_view identity) {
    return is_village_identity(identity) && !record_names(before, kOwn, identity) &&
           !record_names(before, kElsewhere, identity);
  };
  // What the backup brings of villages the replaced record doesn't name.
  for (std::string_view line : lines_of(brought)) {
    if (line.empty() || line.starts_with("#")) continue;
    // What the backup's villages carried, held and adopted speaks only of
    // the places the backup brought when every village it names is one
    // this folder never knew: so it comes along, and a backup can't make
    // one of the folder's villages share with, or fold into, another.
    if (line.starts_with(kCarried) || line.starts_with(kHeld) || line.starts_with(kAdopted)) {
      std::vector<std::string_view> words;
      for (std::string_view rest = line; !rest.empty();) {
        const std::size_t space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      }
      bool take = false;
      if (line.starts_with(kCarried)) {
        take = words.size() == 3 && unknown_here(words[1]) && unknown_here(words[2]);
      } else if (line.starts_with(kHeld)) {
        take = words.size() == 3 && unknown_here(words[2]);
      } else {
        take = words.size() == 4 && unknown_here(words[1]);
      }
      if (!take) continue;
      if (record.size() + line.size() + 1 > kMaxPersonsVillagesBytes) break;
      append_line(record, line);
      continue;
    }
    std::string_view rest = line;
    if (rest.starts_with(kOwn))
      rest.remove_prefix(kOwn.size());
    else if (rest.starts_with(kElsewhere))
      rest.remove_prefix(kElsewhere.size());
    else if (rest.starts_with(kFounding))
      rest.remove_prefix(kFounding.size());
    else if (rest.starts_with(kSecret))
      rest.remove_prefix(kSecret.size());
    else
      continue;
    std::string_view identity = rest.substr(0, rest.find(' '));
    if (!is_village_identity(identity) || record_names(before, kOwn, identity) ||
        record_names(before, kElsewhere, identity)) {
      continue;
    }
    if (line.starts_with(kFounding) && !founding_of(before, identity).empty()) continue;
    // What doesn't fit is left out: the data folder's own lines come first.
    if (record.size() + line.size() + 1 > kMaxPersonsVillagesBytes) break;
    append_line(record, line);
  }
  if (record == brought) return ok_status();
  return write_record(root, std::move(record));
}

std::vector<std::string> persons_villages(const fs::path& root) {
  std::vector<std::string> out;
  auto record = read_record(root);
  if (!record.ok()) return out;
  for (std::string_view line : lines_of(*record)) {
    if (!line.starts_with(kOwn)) continue;
    line.remove_prefix(kOwn.size());
    if (is_village_identity(line)) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> carried_into(const fs::path& root, std::string_view identity) {
  std::vector<std::string> out;
  if (!is_village_identity(identity)) return out;
  auto record = read_record(root);
  if (!record.ok()) return out;
  for (std::string_view line : lines_of(*record)) {
    if (!line.starts_with(kCarried)) continue;
    line.remove_prefix(kCarried.size());
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != identity) continue;
    std::string_view carried = line.substr(0, space);
    if (is_village_identity(carried) && record_names(*record, kElsewhere, carried)) {
      out.emplace_back(carried);
    }
  }
  return out;
}

SharedPlaces shared_places(const fs::path& root, std::string_view identity) {
  SharedPlaces out;
  if (!is_village_identity(identity)) return out;
  auto read = read_record(root);
  if (!read.ok()) return out;
  const std::string& record = *read;
  if (!record_names(record, kOwn, identity)) return out;
  // A village held at the update shares with the one its line names; that
  // one shares with every village held for it.
  std::string owner = held_by(record, founding_of(record, identity));
  if (owner.empty() || owner == identity) {
    const std::string tail = " " + std::string(identity);
    for (std::string_view line : lines_of(record)) {
      if (line.starts_with(kHeld) && line.ends_with(tail)) owner = identity;
    }
  }
  if (owner.empty() || !record_names(record, kOwn, owner)) return out;
  out.owner = owner;
  const std::string head = std::string(kAdopted) + owner + " ";
  for (std::string_view line : lines_of(record)) {
    if (!line.starts_with(head)) continue;
    line.remove_prefix(head.size());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view kind = line.substr(0, space);
    auto id = parse_decimal_i64(line.substr(space + 1));
    if (!id) continue;
    if (kind == kWorkspaceKind) out.workspaces.push_back(*id);
    if (kind == kAgentKind) out.agents.push_back(*id);
  }
  return out;
}

std::uint64_t persons_villages_version() { return record_writes.load(); }

}  // namespace vorlen::db
