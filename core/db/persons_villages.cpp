// The person's own villages; see persons_villages.h.
#include "core/db/persons_villages.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/db/kv.h"
#include "core/platform/files.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdentityLength = 32;
constexpr std::string_view kVillagesHeader =
    "# the villages of this data folder: \"own <identity>\" for the person's, "
    "\"elsewhere <identity>\" for one loaded from a save made elsewhere\n";
constexpr std::string_view kOwn = "own ";
constexpr std::string_view kElsewhere = "elsewhere ";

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

// Adds "<kind><identity>" to the record unless it names the identity
// already, either way.
Status add_to_record(const fs::path& root, std::string_view kind, std::string_view identity) {
  std::lock_guard hold(record_lock);
  std::string record = VORLEN_TRY(read_record(root));
  if (record_names(record, kOwn, identity) || record_names(record, kElsewhere, identity))
    return ok_status();
  if (record.empty()) record = kVillagesHeader;
  if (record.back() != '\n') record += '\n';
  record += std::string(kind) + std::string(identity) + "\n";
  if (record.size() > kMaxPersonsVillagesBytes) {
    return Error("the record of this data folder's villages is full");
  }
  const fs::path folder = root / "attachments";
  VORLEN_TRY(create_private_dir(folder));
  remove_half_written_villages(folder);
  VORLEN_TRY(write_file_atomic(villages_record_path(root), record));
  return sync_folder(folder);
}

}  // namespace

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

Status record_persons_village(Connection& live, const fs::path& root) {
  std::string identity = VORLEN_TRY(village_identity(live));
  if (identity.empty()) return ok_status();
  return add_to_record(root, kOwn, identity);
}

Status record_village_from_elsewhere(const fs::path& root, std::string_view identity) {
  // A village without an identity of the right form is the person's in no
  // record: there is nothing to name.
  if (!is_village_identity(identity)) return ok_status();
  return add_to_record(root, kElsewhere, identity);
}

}  // namespace vorlen::db
