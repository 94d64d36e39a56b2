// The arms that reach into an agent's workspace: listing its files,
// fetching one, and checking one to open (an attachment's file, or a file of
// the workspace). Nothing here starts a program: `open_file` confirms that
// the file is there and names it.
//
// A requested path is joined to the canonical workspace folder and made
// canonical itself (links followed, "." and ".." resolved) before it is
// compared, name by name, with the folder; so a link that points outside is
// refused, and a path that leaves through ".." and comes back is accepted.
#include <algorithm>
#include <chrono>

#include "core/base/base64.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/db/made_files.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/platform/files.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/workspace_files.h"
#include "core/sandbox/workspace.h"

namespace vorlen::rpc {

namespace fs = std::filesystem;

namespace {

// Whether the name is one the listing never shows, nor walks into.
bool skipped_name(const std::string& name) {
  return name.starts_with('.') || name == "venv" || name == "target" || name == "__pycache__" ||
         name == "node_modules";
}

// A requested path, canonical, and whether it lies inside the workspace.
struct Resolved {
  fs::path file;
  bool inside = false;
};

Result<fs::path> agent_workspace_folder(CoreState& state, std::int64_t agent_id) {
  db::Agent agent = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db::agent_by_id(*db, agent_id);
  }());
  return sandbox::workspace_of(state, agent);
}

Result<Resolved> resolve_workspace_path(CoreState& state, std::int64_t agent_id,
                                        const std::string& requested) {
  fs::path workspace = VORLEN_TRY(agent_workspace_folder(state, agent_id));
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec) return Error(ec.message());
  // An absolute path replaces the folder, as joining does.
  fs::path file = fs::canonical(root / fs::path(requested), ec);
  if (ec) return no_workspace_file(requested);
  return Resolved{file, sandbox::path_within(root, file)};
}

bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // links followed
}

}  // namespace

std::vector<WorkspaceEntry> walk_workspace(const fs::path& root, std::size_t limit,
                                           std::size_t entry_limit) {
  struct Found {
    fs::file_time_type changed;
    WorkspaceEntry entry;
  };
  std::vector<Found> found;
  std::vector<fs::path> stack{root};
  std::size_t seen = 0;
  while (!stack.empty() && seen < entry_limit) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;  // an unreadable folder is passed over
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (++seen > entry_limit) break;
      const fs::directory_entry& entry = *it;
      if (skipped_name(entry.path().filename().string())) continue;
      std::error_code tec;
      fs::file_status status = entry.symlink_status(tec);
      if (tec || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        stack.push_back(entry.path());
        continue;
      }
      fs::path relative = entry.path().lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..") continue;
      std::error_code sec, mec;
      std::uintmax_t size = fs::is_regular_file(status) ? entry.file_size(sec) : 0;
      fs::file_time_type changed = entry.last_write_time(mec);
      if (sec || mec) continue;
      found.push_back({changed, {valid_utf8(relative.generic_string()), size}});
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.changed != b.changed) return a.changed > b.changed;
    return a.entry.path < b.entry.path;
  });
  std::vector<WorkspaceEntry> out;
  for (std::size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(found[i].entry);
  return out;
}

Error no_such_attachment() { return Error("no such attachment"); }

Error no_workspace_file(std::string_view path) {
  return Error("no file called " + echo_text(path) + " in its workspace");
}

Result<std::optional<PieceWanted>> piece_wanted(std::optional<std::int64_t> offset,
                                                std::optional<std::int64_t> length,
                                                const std::optional<std::string>& version) {
  if (!offset && !length && !version) return std::optional<PieceWanted>();
  if (offset.value_or(0) < 0) return Error("offset must be 0 or more");
  const std::int64_t n = length.value_or(kFilePieceLimit);
  if (n <= 0 || n > kFilePieceLimit) {
    return Error("length must be from 1 to " + std::to_string(kFilePieceLimit) + " bytes");
  }
  return std::optional<PieceWanted>(
      PieceWanted{static_cast<std::uintmax_t>(offset.value_or(0)), static_cast<std::size_t>(n)});
}

std::string file_version(const FileStamp& stamp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.mtime.time_since_epoch()).count();
  return std::to_string(stamp.inode) + "-" + std::to_string(ns) + "-" + std::to_string(stamp.size);
}

Status check_version(const FilePiece& piece, const std::optional<std::string>& version) {
  if (!piece.stamp || (version && *version != file_version(*piece.stamp))) {
    return Error(std::string(kFileChanged));
  }
  return ok_status();
}

Json piece_json(const std::string& name, const FilePiece& piece) {
  Json out{{"data", base64_encode(piece.bytes)}, {"name", name}, {"size", piece.size}};
  if (piece.stamp) out["version"] = file_version(*piece.stamp);
  return out;
}

Result<Json> Arms::operator()(Rpc::WorkspaceFiles& r) const {
  fs::path workspace = VORLEN_TRY(agent_workspace_folder(*state, r.agent_id));
  Json out = Json::array();
  for (const WorkspaceEntry& e : walk_workspace(workspace, kWorkspaceListLimit)) {
    out.push_back(Json{{"path", e.path}, {"size", e.size}});
  }
  return out;
}

Result<Json> Arms::operator()(Rpc::WorkspaceFile& r) const {
  Resolved found = VORLEN_TRY(resolve_workspace_path(*state, r.agent_id, r.path));
  if (!found.inside || !names_regular_file(found.file)) {
    return Error("only files inside the agent's workspace can be fetched");
  }
  std::optional<PieceWanted> wanted = VORLEN_TRY(piece_wanted(r.offset, r.length, r.version));
  std::string name = found.file.filename().string();
  if (!is_valid_utf8(name) || name.empty()) name = "file";
  const Error too_big("that file is too big to fetch here");
  // The size is taken from the opened file, and no more than the limit (or
  // the piece) is read, so a huge file never sits in memory.
  if (wanted) {
    auto piece = VORLEN_TRY(
        read_file_piece(found.file, wanted->offset, wanted->length, kWorkspaceFetchLimit));
    if (!piece) return too_big;
    VORLEN_TRY(check_version(*piece, r.version));
    return piece_json(name, *piece);
  }
  auto bytes = VORLEN_TRY(read_file_at_most(found.file, kWorkspaceFetchLimit));
  if (!bytes) return too_big;
  return Json{{"data", base64_encode(*bytes)}, {"name", name}};
}

Result<Json> Arms::operator()(Rpc::OpenFile& r) const {
  fs::path file;
  if (r.attachment_id) {
    auto row = VORLEN_TRY([&] {
      auto db = state->lock_db();
      return db->query_opt(
          "SELECT " + std::string(db::kAttachmentFileColumns) + " FROM attachments WHERE id=?",
          {*r.attachment_id});
    }());
    if (!row) return no_such_attachment();
    // Kept relative to the data folder (whole by earlier versions): found
    // from the data folder wherever it now is, when a row of this village
    // made it.
    file = db::made_attachment_file(state->paths.root, VORLEN_TRY(db::attachment_file_row(*row)));
  } else {
    if (!r.agent_id || !r.path) return Error("say which file to open");
    Resolved found = VORLEN_TRY(resolve_workspace_path(*state, *r.agent_id, *r.path));
    if (!found.inside) return Error("only files inside the agent's workspace can be opened");
    file = found.file;
  }
  if (!names_regular_file(file)) return Error("that file is no longer on this computer");
  if (!file.has_filename()) return Json{{"opened", nullptr}};
  return Json{{"opened", valid_utf8(file.filename().string())}};
}

}  // namespace vorlen::rpc
