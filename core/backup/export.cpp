// Writing a backup archive of the running settlement; see backup.h.
//
// The order is fixed: the cleaned database copy first (the one long hold of
// the database lock), then the manifest's lists from the live database,
// then the file list, and only then the archive, entry by entry, each file
// streamed from disk. The archive is written beside the target in a part
// file of its own (the target's name, a unique tail and the extension
// "dunmir-part", created exclusively) and renamed onto the target once
// complete, so the target holds its old content or a whole archive, never
// part of one, however many exports to it run at once.
#include <optional>
#include <set>
#include <system_error>

#include "core/backup/backup.h"
#include "core/backup/backup_internal.h"
#include "core/backup/zip_io.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/base/version.h"
#include "core/db/made_files.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::backup {

namespace fs = std::filesystem;

namespace {

// The folders whose files an archive carries, in archive order.
constexpr std::string_view kFolders[] = {"attachments", "workspaces", "kept", "saves"};

// The entry name of a file: its path below the data folder, as text, with
// forward slashes.
std::string entry_name(const fs::path& root, const fs::path& file) {
  std::string name = db::lossy_path_string(file.lexically_relative(root));
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// How much of the target's name a part file's name keeps, so that the
// unique tail still fits in a file name.
constexpr std::size_t kPartStemBytes = 150;
// Tries at a part file's name before giving up.
constexpr int kPartTries = 100;

// The beginning of a part file's name: the target's name without its
// extension (cut where a character begins when it is long), and "-".
std::string part_prefix(const fs::path& target) {
  fs::path name = target.filename();
  name.replace_extension();
  std::string stem = name.native();
  if (stem.size() > kPartStemBytes) {
    std::size_t cut = kPartStemBytes;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + "-";
}

// The note beside the database copy that names the part file.
fs::path note_path(const fs::path& db_copy) {
  fs::path p = db_copy;
  p.replace_extension(kExportNoteSuffix);
  return p;
}

struct Manifest {
  std::vector<std::string> villages;
  std::uint64_t agents = 0;
};

Result<Manifest> read_lists(CoreState& state) {
  Manifest m;
  {
    auto db = state.lock_db();
    for (const auto& v : VORLEN_TRY(db::list_vorlens(*db))) m.villages.push_back(v.name);
  }
  {
    auto db = state.lock_db();
    m.agents = VORLEN_TRY(db::list_agents(*db, false)).size();
  }
  return m;
}

Status write_archive(ZipWriter& zip, const BackupInfo& info, const fs::path& settings,
                     const fs::path& db_copy, const std::vector<BackupFile>& files) {
  VORLEN_TRY(zip.add_bytes("manifest.json", manifest_text(info)));
  VORLEN_TRY(zip.add_bytes("settings.toml", settings_without_secrets(settings)));
  VORLEN_TRY(zip.add_file("vorlen.sqlite", db_copy));
  for (const BackupFile& f : files) VORLEN_TRY(zip.add_file("files/" + f.name, f.path));
  return zip.finish();
}

}  // namespace

// The exports of one second that are numbered before the last number is
// used again: far past what a person asks for.
constexpr unsigned kMostExportsOfOneSecond = 1000;

std::string file_stamp() { return vorlen::file_stamp(local_now()); }

fs::path default_export_path(const Paths& paths, const LocalTime& now) {
  // An export asked again within the same second never takes the place of
  // the one before it: the later one is numbered, as saves are.
  const fs::path folder = paths.root / "backups";
  const std::string stem = "Dunmir-" + file_stamp_dashed(now);
  for (unsigned n = 1;; ++n) {
    fs::path path =
        folder / (n == 1 ? stem + ".dunmir" : stem + "-" + std::to_string(n) + ".dunmir");
    std::error_code ec;
    if (n >= kMostExportsOfOneSecond || !fs::exists(fs::symlink_status(path, ec))) return path;
  }
}

Status collect_backup_files(const fs::path& root, const fs::path& folder,
                            std::vector<BackupFile>& list) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return ok_status();
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return os_error("listing " + db::lossy_path_string(folder), ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return os_error("listing " + db::lossy_path_string(folder), ec);
    const fs::directory_entry& entry = *it;
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return os_error("reading " + db::lossy_path_string(entry.path()), ec);
    // Folders are entered by the iterator itself (links to folders are
    // not); only regular files become entries.
    if (!fs::is_regular_file(st)) continue;
    list.push_back({entry_name(root, entry.path()), entry.path()});
  }
  if (ec) return os_error("listing " + db::lossy_path_string(folder), ec);
  return ok_status();
}

std::string settings_without_secrets(const fs::path& settings_path) {
  auto bytes = read_own_file(settings_path);
  if (!bytes) return std::string();
  return settings_text_without_secrets(*bytes);
}

Result<BackupInfo> write_backup(CoreState& state, const fs::path& target, bool include_workspaces) {
  const fs::path& root = state.paths.root;
  fs::path db_copy = VORLEN_TRY(detail::cleaned_database_copy(state, root, kExportCopyPrefix));
  // The copy and the note go whichever way this ends; after a kill, the
  // next start removes them and the part file the note names.
  struct RemoveCopy {
    fs::path path, note;
    ~RemoveCopy() {
      detail::remove_quietly(note);
      detail::remove_quietly(path);
    }
  } remove_copy{db_copy, note_path(db_copy)};

  Manifest lists = VORLEN_TRY(read_lists(state));
  std::vector<BackupFile> files;
  for (std::string_view folder : kFolders) {
    if (folder == "workspaces" && !include_workspaces) continue;
    VORLEN_TRY(collect_backup_files(root, root / folder, files));
  }
  {
    // The files uploaded into a temporary chat open now stay out, as its
    // rows do (the cleaned copy).
    std::set<fs::path> temporary;
    auto db = state.lock_db();
    for (const db::AttachmentFileRow& f : VORLEN_TRY(db::temporary_chat_files(*db))) {
      fs::path file = db::made_attachment_file(root, f);
      if (file.empty()) continue;
      temporary.insert(file);
      temporary.insert(file.native() + ".model.jpg");
    }
    std::erase_if(files, [&](const BackupFile& f) { return temporary.contains(f.path); });
  }

  BackupInfo info;
  info.created_at = now_rfc3339();
  info.app_version = std::string(kProgramVersion);
  info.villages = std::move(lists.villages);
  info.agents = lists.agents;
  info.files = files.size();
  info.bytes = 0;
  info.workspaces = include_workspaces;

  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error("creating " + db::lossy_path_string(target.parent_path()), ec);
  }
  // A part file of this export's own, named in the note before it exists.
  // Failing to create it says which target could not be written, not the
  // part file's own name.
  fs::path part, whole_part;
  std::optional<ZipWriter> zip;
  for (int tries = 1; !zip; ++tries) {
    part = target.parent_path() / detail::unique_name(part_prefix(target), kPartExtension);
    std::error_code abs_ec;
    whole_part = fs::absolute(part, abs_ec);
    if (abs_ec) return os_error("creating " + db::lossy_path_string(part), abs_ec);
    VORLEN_TRY(write_file_atomic(remove_copy.note, db::lossy_path_string(whole_part)));
    Status may = detail::fault_at("export: part file");
    auto made = may ? ZipWriter::create_new(part) : Result<ZipWriter>(may.error());
    if (made) {
      zip = std::move(*made);
    } else if (tries == kPartTries || !fs::exists(fs::symlink_status(part, ec))) {
      return Error::wrap("can't write " + db::lossy_path_string(target), made.error());
    }
  }
  detail::at_step("export: part file begun");
  // The archive is on disk (synced when finished) before it takes the name.
  Status written = write_archive(*zip, info, state.paths.settings_path, db_copy, files);
  if (!written) {
    detail::remove_quietly(part);
    return written.error();
  }
  detail::at_step("export: written");
  fs::rename(part, target, ec);
  if (ec) {
    detail::remove_quietly(part);
    return os_error("moving the backup to " + echo_text(db::lossy_path_string(target)), ec);
  }
  // "ok" only once the new name is on disk too.
  VORLEN_TRY(sync_folder(whole_part.parent_path()));
  auto size = fs::file_size(target, ec);
  if (ec) return os_error("reading the size of " + db::lossy_path_string(target), ec);
  info.bytes = size;
  return info;
}

Result<BackupInfo> export_backup(CoreState& state, const fs::path& target) {
  return write_backup(state, target, true);
}

}  // namespace vorlen::backup
