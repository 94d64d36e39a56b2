// Which attachment files a row may reach; see made_files.h.
#include "core/db/made_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "core/base/digest.h"
#include "core/db/kv.h"
#include "core/db/sessions.h"
#include "core/platform/files.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTagDigits = "0123456789abcdef";
constexpr std::size_t kTagLength = 16;
constexpr std::string_view kModelCopySuffix = ".model.jpg";
constexpr std::string_view kRecordHeader =
    "# attachment files kept from before their names had a tag: one digest a line\n";

// What the row that made an older file said of it: its place below the
// attachments folder, its size and the second it came.
std::string older_file_digest(const fs::path& file, std::int64_t size,
                              std::string_view created_at) {
  std::string place = file.parent_path().filename().native() + "/" + file.filename().native();
  return sha256_hex(place + "\n" + std::to_string(size) + "\n" + std::string(created_at));
}

fs::path record_path(const fs::path& root) {
  return root / "attachments" / std::string(kOlderFilesName);
}

// Whether the record holds the digest. No record, or one that can't be
// read, holds none: an older file is then reached by no row at all.
bool recorded(const fs::path& root, const std::string& digest) {
  auto text = read_file_at_most(record_path(root), kMaxOlderFilesBytes);
  if (!text.ok() || !text.value()) return false;
  const std::string& lines = *text.value();
  for (std::size_t at = lines.find(digest); at != std::string::npos;
       at = lines.find(digest, at + 1)) {
    bool starts = at == 0 || lines[at - 1] == '\n';
    bool ends = at + digest.size() < lines.size() && lines[at + digest.size()] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

// The digests of the older files a village's rows name, each only when it
// is there, an ordinary file of the size its row says.
Status add_older_files(Connection& c, const fs::path& root, std::set<std::string>& digests) {
  auto rows = VORLEN_TRY(c.query_all(
      "SELECT " + std::string(kAttachmentFileColumns) + " FROM attachments WHERE path<>'' LIMIT ?",
      {kMaxSealedRowsPerVillage}));
  for (const Row& r : rows) {
    auto row = attachment_file_row(r);
    if (!row.ok()) continue;
    fs::path file = attachment_file_path(root, row->path);
    if (file.empty() || has_upload_tag(file.filename().native())) continue;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != row->size) {
      continue;
    }
    digests.insert(older_file_digest(file, row->size, row->created_at));
  }
  return ok_status();
}

// The saves to record from: ordinary files ending ".vorlen", at most
// `kMaxSealedSaves` of them (in name order).
std::vector<fs::path> saves_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (!fs::is_regular_file(it->symlink_status(st))) continue;
    if (it->path().filename().native().ends_with(".vorlen")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  if (out.size() > kMaxSealedSaves) out.resize(kMaxSealedSaves);
  return out;
}

// The save's file as an SQLite URI that reads it as it stands: nothing is
// written beside it (no log, no index of one), and nothing it holds is
// changed.
std::string unchanging(const fs::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char ch : file.native()) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (plain) {
      uri += static_cast<char>(ch);
    } else {
      uri += '%';
      uri += kHex[ch >> 4];
      uri += kHex[ch & 15];
    }
  }
  return uri + "?immutable=1";
}

// A record the start was writing when it stopped: write_file_atomic's
// ".<name>.tmp-<pid>-<n>".
void remove_half_written_records(const fs::path& folder) {
  const std::string prefix = "." + std::string(kOlderFilesName) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (!fs::is_regular_file(it->symlink_status(st))) continue;
    if (it->path().filename().native().starts_with(prefix)) fs::remove(it->path(), st);
  }
}

}  // namespace

Result<AttachmentFileRow> attachment_file_row(const Row& row, std::size_t first) {
  AttachmentFileRow out;
  out.path = VORLEN_TRY(row.get<std::string>(first));
  out.size = VORLEN_TRY(row.get<std::int64_t>(first + 1));
  out.created_at = VORLEN_TRY(row.get<std::string>(first + 2));
  return out;
}

bool has_upload_tag(std::string_view name) {
  std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::string_view rest = name.substr(dash + 1);
  if (rest.size() < kTagLength + 2 || rest[kTagLength] != '-') return false;
  return rest.substr(0, kTagLength).find_first_not_of(kTagDigits) == std::string_view::npos;
}

fs::path made_attachment_file(const fs::path& root, const AttachmentFileRow& row) {
  fs::path file = attachment_file_path(root, row.path);
  if (file.empty() || has_upload_tag(file.filename().native())) return file;
  if (!recorded(root, older_file_digest(file, row.size, row.created_at))) return {};
  return file;
}

fs::path made_picture_file(Connection& c, const fs::path& root, std::string_view kept) {
  fs::path found = attachment_file_path(root, kept);
  if (found.empty()) return {};
  std::string name = found.filename().native();
  if (name.ends_with(kModelCopySuffix)) name.resize(name.size() - kModelCopySuffix.size());
  if (has_upload_tag(name)) return found;
  // An older file: the row whose id leads its name must have made it.
  auto id = parse_decimal_i64(std::string_view(name).substr(0, name.find('-')));
  if (!id) return {};
  auto row = c.query_opt(
      "SELECT " + std::string(kAttachmentFileColumns) + " FROM attachments WHERE id=?", {*id});
  if (!row.ok() || !row.value()) return {};
  auto said = attachment_file_row(*row.value());
  if (!said.ok()) return {};
  fs::path made = made_attachment_file(root, *said);
  if (made.empty() || made != found.parent_path() / name) return {};
  return found;
}

Status record_older_files(Connection& live, const fs::path& root, const fs::path& saves) {
  const fs::path folder = root / "attachments";
  remove_half_written_records(folder);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(record_path(root), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error("looking for " + record_path(root).string() + ": " + ec.message());
  }
  if (fs::exists(st)) return ok_status();

  std::set<std::string> digests;
  VORLEN_TRY(add_older_files(live, root, digests));
  for (const fs::path& save : saves_in(saves)) {
    // Only read: a save that can't be opened or read records nothing.
    auto c = Connection::open(unchanging(fs::absolute(save)),
                              OpenOptions{.read_only = true, .create = false});
    if (!c.ok() || !c->exec("PRAGMA trusted_schema=OFF").ok()) continue;
    (void)add_older_files(*c, root, digests);
  }
  std::string text(kRecordHeader);
  for (const std::string& d : digests) text += d + "\n";
  VORLEN_TRY(create_private_dir(folder));
  VORLEN_TRY(write_file_atomic(record_path(root), text));
  return sync_folder(folder);
}

}  // namespace vorlen::db
