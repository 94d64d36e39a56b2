// Creating, removing and retiring agents, their own keys, and the folder
// copy used when files are kept; see lifecycle.h.
#include "core/agents/lifecycle.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/base/registered.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/open.h"
#include "core/db/pending_says.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"
#include "core/platform/tree.h"
#include "core/rpc/events.h"
#include "core/sandbox/workspace.h"
#include "core/settings/settings.h"
#include "core/state/agent_places.h"
#include "core/state/state.h"
#include "core/vault/vault.h"

namespace vorlen::agents {

namespace fs = std::filesystem;

namespace {

// How many names "<slug>-<time>", "<slug>-<time>-2", ... a removal tries
// before it gives up on keeping the files.
constexpr int kKeptNameTries = 100;

// The mark of a removal's file steps, its key ending in the agent's id.
// Before the files are kept it says where they go, {"kept": <the folder's
// name in the kept folder>, "copied": <whether the workspace stays>}: a stop
// before the removal is kept leaves it, and the next start puts the files
// back for the agent still there. The removal's transaction turns it into
// {"remove_workspace": true} when the workspace is still to go, and the
// removal lets it go once it went: a stop in between leaves the next start
// to remove it. An earlier version's mark is the kept folder's path alone,
// of files moved.
constexpr std::string_view kFilesKeptKey = db::kRemovalFilesKey;

constinit Registered<std::function<void()>> after_files_kept_hook;

std::string files_kept_key(std::int64_t agent_id) {
  return std::string(kFilesKeptKey) + std::to_string(agent_id);
}

Result<db::Agent> read_agent(CoreState& core, std::int64_t agent_id) {
  auto db = core.lock_db();
  return db::agent_by_id(*db, agent_id);
}

Result<db::Agent> removable_agent(CoreState& core, std::int64_t agent_id) {
  db::Agent agent = VORLEN_TRY(read_agent(core, agent_id));
  if (agent.is_mayor) return Error(std::string(kMayorStays));
  return agent;
}

// Where a removal put the files it keeps, and whether the workspace is
// still in its place (copied rather than moved).
struct KeptFiles {
  fs::path dest;
  bool copied = false;
};

Status store_kept_mark(CoreState& core, std::int64_t agent_id, const KeptFiles& kept) {
  return db::kv_set(*core.lock_db(), files_kept_key(agent_id),
                    json_text(Json{{"kept", db::lossy_path_string(kept.dest.filename())},
                                   {"copied", kept.copied}}));
}

const std::string& workspace_to_remove_mark() {
  static const std::string mark = json_text(Json{{"remove_workspace", true}});
  return mark;
}

// What a mark left by a stop says: files kept in a folder directly inside
// `kept_folder`, or a removed agent's workspace still to go. Nothing when
// it names no such folder.
struct RemovalMark {
  std::optional<KeptFiles> kept;
  bool remove_workspace = false;
};

std::optional<RemovalMark> read_mark(const fs::path& kept_folder, const std::string& value) {
  if (!value.starts_with('{')) {
    fs::path dest = value;
    if (dest.parent_path() != kept_folder) return std::nullopt;
    return RemovalMark{KeptFiles{dest, false}};
  }
  std::optional<Json> mark = try_parse_json(value);
  if (!mark || !mark->is_object()) return std::nullopt;
  if (mark->value("remove_workspace", false) == true) return RemovalMark{std::nullopt, true};
  auto name = mark->find("kept");
  auto copied = mark->find("copied");
  if (name == mark->end() || !name->is_string() || copied == mark->end() || !copied->is_boolean()) {
    return std::nullopt;
  }
  const fs::path folder = name->get<std::string>();
  if (folder.empty() || folder != folder.filename() || folder == "." || folder == "..") {
    return std::nullopt;
  }
  return RemovalMark{KeptFiles{kept_folder / folder, copied->get<bool>()}};
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Moves (or, across file systems, copies) the workspace into the kept
// folder under a name where nothing exists yet, so that two removals of one
// slug within a second never mix their files. A workspace shared with
// another of the person's villages (`leave`) is copied there and stays for
// it; a copy's workspace is removed by the caller, once the removal is kept.
// The mark says which before either begins.
Result<KeptFiles> keep_workspace(CoreState& core, const db::Agent& agent,
                                 const fs::path& workspace, bool leave) {
  fs::path kept = core.paths.root / kKeptFolder;
  VORLEN_TRY(create_private_dir(kept));
  // Room is left for the "-<n>" of a name already taken.
  std::string base = fit_file_name({}, agent.slug, "-" + file_stamp(local_now()),
                                   kMaxFileNameBytes - 1 - std::to_string(kKeptNameTries).size());
  for (int n = 1; n <= kKeptNameTries; ++n) {
    fs::path dest = kept / (n == 1 ? base : base + "-" + std::to_string(n));
    // A mark never names a folder of an earlier removal.
    std::error_code ec;
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) continue;
    if (!leave) {
      VORLEN_TRY(store_kept_mark(core, agent.id, KeptFiles{dest, false}));
      Status moved = rename_no_replace(workspace, dest);
      if (moved) return KeptFiles{dest, false};
      int err = os_error_code(moved.error());
      if (err == EEXIST || err == ENOTEMPTY) continue;
    }
    // The rename cannot be done (another file system, for one), or the
    // workspace stays: copy.
    VORLEN_TRY(store_kept_mark(core, agent.id, KeptFiles{dest, true}));
    Status made = create_new_dir(dest);
    if (!made) {
      if (os_error_code(made.error()) == EEXIST) continue;
      return made.error();
    }
    if (auto copied = copy_folder(workspace, dest); !copied) {
      (void)remove_tree(dest);
      return copied.error();
    }
    return KeptFiles{dest, true};
  }
  return os_error("keeping the files of @" + agent.slug, EEXIST);
}

// A workspace made again since its files left (a look at the agent's files
// prepares it) that holds nothing but its empty scratch folder gives way to
// them; each removal below removes only an empty folder.
bool clear_empty_workspace(const fs::path& workspace) {
  if (!is_folder(workspace)) return false;
  std::error_code ec;
  if (is_folder(workspace / sandbox::kTmpFolder)) fs::remove(workspace / sandbox::kTmpFolder, ec);
  return fs::remove(workspace, ec);
}

// Puts the agent's workspace back as it was before its files were kept: a
// copy's workspace never left, and only the copy goes; moved files go back
// (copied back into a folder of their own across file systems). The kept
// folder goes only once every file is in the workspace; a failure leaves
// it, and the mark, for the next start.
Status put_back(CoreState& core, std::int64_t agent_id, const KeptFiles& kept,
                const fs::path& workspace) {
  if (kept.copied && is_folder(workspace)) return remove_tree(kept.dest);
  Status moved = rename_no_replace(kept.dest, workspace);
  if (!moved && clear_empty_workspace(workspace)) moved = rename_no_replace(kept.dest, workspace);
  if (moved) return ok_status();
  if (os_error_code(moved.error()) != EXDEV) {
    return moved.error().context("putting back the files kept in " + kept.dest.string());
  }
  VORLEN_TRY(create_new_dir(workspace));
  if (auto copied = copy_folder(kept.dest, workspace); !copied) {
    (void)remove_tree(workspace);
    return copied.error();
  }
  // The workspace is whole again: a retry removes only what is left of the
  // kept folder.
  VORLEN_TRY(store_kept_mark(core, agent_id, KeptFiles{kept.dest, true}));
  return remove_tree(kept.dest);
}

void tell_files_left(const db::Agent& agent, const Error& e) {
  std::fprintf(stderr,
               "the files of @%s stay in the kept folder until a start puts them back: %s\n",
               agent.slug.c_str(), e.render().c_str());
}

}  // namespace

Result<fs::path> workspace_folder(CoreState& core, std::int64_t agent_id, std::string_view slug) {
  return sandbox::workspace_place(core, agent_id, slug);
}

std::int64_t count_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::int64_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

Result<std::int64_t> create_agent(CoreState& core, std::int64_t vorlen_id, std::string_view name,
                                  std::string_view role, std::string_view prompt,
                                  const std::optional<std::string>& model,
                                  const std::optional<std::vector<std::string>>& tools) {
  std::string slug = slugify(name);
  if (slug.empty()) return Error(std::string(kNoName));
  if (slug.size() > kMaxSlugChars) return Error(std::string(kNameTooLong));
  std::string chosen = model && !model->empty() ? *model : current_settings(core).default_model;
  std::vector<std::string> groups;
  if (tools) {
    groups = *tools;
  } else {
    for (std::string_view g : kDefaultTools) groups.emplace_back(g);
  }
  std::string instructions =
      trim(prompt).empty() ? std::string(role) + " Keep answers short." : std::string(prompt);
  std::int64_t id = VORLEN_TRY(db::insert_agent(*core.lock_db(), vorlen_id, slug, role,
                                                instructions, chosen, groups, false));
  core.start_agent_worker(id);
  core.emit_event(rpc::agents_event());
  return id;
}

Result<Json> removal_preview(CoreState& core, std::int64_t agent_id) {
  db::Agent agent = VORLEN_TRY(removable_agent(core, agent_id));
  std::int64_t files = 0;
  if (auto ws = sandbox::workspace_of(core, agent)) {
    files = count_entries(*ws);
  }
  std::int64_t chats = 0;
  std::string notes;
  {
    auto db = core.lock_db();
    chats = VORLEN_TRY(db->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM sessions WHERE agent_id=?", {agent_id}));
    notes = VORLEN_TRY(db::agent_notes(*db, agent_id));
  }
  return Json{{"notes_chars", static_cast<std::int64_t>(char_count(trim(notes)))},
              {"files", files},
              {"chats", chats}};
}

Status remove_agent(CoreState& core, std::int64_t agent_id, KeepChoice keep) {
  db::Agent agent = VORLEN_TRY(removable_agent(core, agent_id));
  // Chats kept are kept whole: a message of the person's still waiting for
  // the agent (kept for its turn, held back by the allowance, or waiting
  // behind a temporary chat while the agent looks at rest) would go with
  // the agent, in no chat, unanswered. As a merge does, the removal waits
  // for it (STOP ALL drops the kept messages, should the person want the
  // agent gone at once).
  if (keep.chats && VORLEN_TRY(db::agent_has_waiting_work(*core.lock_db(), agent_id))) {
    return Error("@" + agent.slug + " is busy; remove it once it is quiet");
  }
  // Made when missing, so that a kept folder always exists afterwards. The
  // moves and deletions work on the folder as named, never on where a link
  // in its place would lead.
  VORLEN_TRY(sandbox::workspace_of(core, agent));
  fs::path workspace = VORLEN_TRY(workspace_folder(core, agent.id, agent.slug));
  // What an earlier version made, which another of the person's villages
  // reaches too, stays for it.
  const bool shared = VORLEN_TRY(agent_place_shared(core, agent.id, AgentPlace::kWorkspace));

  if (keep.chats) {
    // The chats kept are the ordinary ones: an open temporary chat ends as
    // its closing would, leaving nothing.
    bool temporary = VORLEN_TRY(core.lock_db()->query_value<std::int64_t>(
                         "SELECT EXISTS(SELECT 1 FROM conversations v JOIN sessions s ON "
                         "s.id=v.session_id WHERE v.agent_id=? AND v.temporary<>0 AND s.ended_at "
                         "IS NULL)",
                         {agent_id})) != 0;
    if (temporary) VORLEN_TRY(end_agent_chat(core, agent_id, {}));
  }

  // The files kept come first, so that a failure to keep them changes
  // nothing; the store's changes are then one transaction, and should the
  // store refuse them the kept files are put back.
  std::optional<KeptFiles> kept_files;
  if (keep.files) {
    auto made = keep_workspace(core, agent, workspace, shared);
    if (!made) {
      (void)db::kv_delete(*core.lock_db(), files_kept_key(agent_id));
      return made.error();
    }
    kept_files = std::move(made).value();
  }
  if (kept_files) {
    if (auto hook = after_files_kept_hook.get()) hook();
  }
  // The workspace goes once the removal is kept: what another of the
  // person's villages reaches stays, and moved files left it already.
  const bool workspace_goes = !shared && (!kept_files || kept_files->copied);
  bool filed_note = false;
  Status recorded = [&]() -> Status {
    auto db = core.lock_db();
    auto tx = VORLEN_TRY(db::Transaction::begin(*db, true));
    if (workspace_goes) {
      VORLEN_TRY(db::kv_set(*db, files_kept_key(agent_id), workspace_to_remove_mark()));
    } else if (keep.files) {
      VORLEN_TRY(db::kv_delete(*db, files_kept_key(agent_id)));
    }
    std::string notes = VORLEN_TRY(db::agent_notes(*db, agent_id));
    std::string_view kept_notes = trim(notes);
    if (keep.notes && !kept_notes.empty()) {
      std::int64_t note = VORLEN_TRY(db::insert_library_note(
          *db, agent.vorlen_id, "Notes kept from @" + agent.slug, kept_notes, "kept", "you"));
      VORLEN_TRY(db::carry_notes_mark_to_library(*db, agent_id, note));
      filed_note = true;
    }
    if (!keep.chats) {
      // The chats go whole: their conversations and files too, or a
      // session's id, given again, would find the removed agent's
      // conversation. Their words go from the search indexes too, as a
      // closed temporary chat's do.
      VORLEN_TRY(db::note_chat_end(*db, VORLEN_TRY(db::delete_agent_chats(*db, agent_id)), true));
    }
    VORLEN_TRY(db::set_agent_notes(*db, agent_id, ""));
    // Emptied notes hold nothing the mark could speak of.
    VORLEN_TRY(db::kv_delete(*db, db::notes_mark_key(agent_id)));
    VORLEN_TRY(db::mark_agent_removed(*db, agent_id));
    return tx.commit();
  }();
  if (!recorded) {
    // The mark goes only with the files back in the workspace; else the
    // next start tries again.
    Status back = kept_files ? put_back(core, agent_id, *kept_files, workspace) : ok_status();
    if (!back) {
      tell_files_left(agent, back.error());
    } else if (keep.files) {
      (void)db::kv_delete(*core.lock_db(), files_kept_key(agent_id));
    }
    return recorded.error();
  }
  if (!keep.chats) db::finish_chat_ends(*core.lock_db(), core.paths.root);
  if (workspace_goes) {
    if (Status gone = remove_tree(workspace); gone) {
      (void)db::kv_delete(*core.lock_db(), files_kept_key(agent_id));
    } else {
      std::fprintf(stderr, "the workspace of @%s is removed at the next start: %s\n",
                   agent.slug.c_str(), gone.error().render().c_str());
    }
  }
  after_retired(core, agent_id);
  // A library shown meanwhile reads the note the notes became.
  if (filed_note) core.emit_event(rpc::library_event(agent.vorlen_id));
  return ok_status();
}

namespace {

// A removal's file steps a stop cut short: kept files go back to an agent
// the store holds as still there, and the workspace of an agent it holds as
// removed goes, when the mark says it is still to go and no other of the
// person's villages reaches it. The mark goes once that is done, or when
// there is nothing to do.
Status settle_removal(CoreState& core, const std::string& key, const std::string& value) {
  auto id = db::parse_decimal_i64(std::string_view(key).substr(kFilesKeptKey.size()));
  std::optional<RemovalMark> mark = read_mark(core.paths.root / kKeptFolder, value);
  // A store that can't answer leaves the mark for the next start.
  const bool known = id && mark &&
                     VORLEN_TRY(core.lock_db()->query_value<std::int64_t>(
                         "SELECT EXISTS(SELECT 1 FROM agents WHERE id=?)", {*id})) != 0;
  if (!known) return db::kv_delete(*core.lock_db(), key);
  const db::Agent agent = VORLEN_TRY(db::agent_by_id(*core.lock_db(), *id));
  if (agent.removed_at && mark->remove_workspace &&
      !VORLEN_TRY(agent_place_shared(core, agent.id, AgentPlace::kWorkspace))) {
    // Inside this data folder's workspaces, by the agent's id and slug.
    VORLEN_TRY(remove_tree(VORLEN_TRY(workspace_folder(core, agent.id, agent.slug))));
  }
  // Only a folder of the kept folder goes back, and only to an agent the
  // removal left in place.
  if (!agent.removed_at && mark->kept && is_folder(mark->kept->dest)) {
    fs::path workspace = VORLEN_TRY(workspace_folder(core, agent.id, agent.slug));
    if (Status back = put_back(core, agent.id, *mark->kept, workspace); !back) {
      tell_files_left(agent, back.error());
      return ok_status();
    }
  }
  return db::kv_delete(*core.lock_db(), key);
}

}  // namespace

void undo_interrupted_removals(CoreState& core) {
  auto marks = core.lock_db()->query_all("SELECT key, value FROM kv WHERE key GLOB ?",
                                         {std::string(kFilesKeptKey) + "*"});
  if (!marks) {
    std::fprintf(stderr, "removals cut short weren't looked for: %s\n",
                 marks.error().render().c_str());
    return;
  }
  for (const db::Row& row : *marks) {
    Status done = [&]() -> Status {
      const std::string key = VORLEN_TRY(row.get<std::string>(0));
      return settle_removal(core, key, VORLEN_TRY(row.get<std::string>(1)));
    }();
    if (!done) {
      std::fprintf(stderr, "a removal cut short wasn't settled: %s\n",
                   done.error().render().c_str());
    }
  }
}

void set_after_files_kept_hook(std::function<void()> hook) {
  after_files_kept_hook.set(std::move(hook));
}

Status retire_agent(CoreState& core, std::int64_t agent_id) {
  VORLEN_TRY(removable_agent(core, agent_id));
  VORLEN_TRY(db::mark_agent_removed(*core.lock_db(), agent_id));
  after_retired(core, agent_id);
  return ok_status();
}

void after_retired(CoreState& core, std::int64_t agent_id) {
  // Own keys another of the person's villages uses too stay for it; so do
  // they when that can't be told.
  auto shared = agent_place_shared(core, agent_id, AgentPlace::kKeysAndPrograms);
  for (std::string_view provider : {"anthropic", "openai"}) {
    if (!shared.ok() || *shared) break;
    if (auto entry = agent_key_name(core, agent_id, provider)) {
      (void)vault::vault_remove(core.paths.root, *entry);
    }
  }
  stop_agent_worker(core, agent_id);
  core.emit_event(rpc::agents_event());
}

void stop_agent_worker(CoreState& core, std::int64_t agent_id) {
  std::optional<AgentSlot> slot;
  {
    auto slots = core.agent_slots.lock();
    auto it = slots->find(agent_id);
    if (it == slots->end()) return;
    slot = std::move(it->second);
    slots->erase(it);
  }
  // Outside the map's lock: the worker's turn ends at its next wait, and the
  // inbox's sending end goes with the slot, dropping what was queued.
  slot->worker.cancel();
}

Status set_agent_key(CoreState& core, std::int64_t agent_id, std::string_view provider,
                     const std::optional<std::string>& key) {
  if (provider != "openai" && provider != "anthropic") return Error(std::string(kOwnKeyProviders));
  std::string entry = VORLEN_TRY(agent_key_name(core, agent_id, provider));
  if (key) return vault::vault_write(core.paths.root, entry, *key);
  (void)vault::vault_remove(core.paths.root, entry);
  return ok_status();
}

Result<std::uint64_t> copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return std::uint64_t{0};
  VORLEN_TRY(create_private_dir(to));
  std::uint64_t copied = VORLEN_TRY(copy_tree(from, to, sandbox::kTmpFolder));
  // The copy flushed what it wrote in `to`; the folder's own name too.
  if (to.has_parent_path()) VORLEN_TRY(sync_folder(to.parent_path()));
  return copied;
}

}  // namespace vorlen::agents
