// Merging two agents; see merge.h.
#include "core/merge/merge.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/agents/lifecycle.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/base/registered.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/pending_says.h"
#include "core/db/roads.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/platform/os_error.h"
#include "core/platform/tree.h"
#include "core/providers/catalog.h"
#include "core/rpc/events.h"
#include "core/sandbox/workspace.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::merge {

namespace fs = std::filesystem;

namespace {

// The mark a merge leaves in the store with its records, for the file steps
// still to come; its key ends in the absorbed agent's id. A stop before the
// files are done leaves it, and the next start does them.
constexpr std::string_view kFilesToDoKey = db::kMergeFilesKey;

constinit Registered<std::function<void()>> after_records_hook;

void log_file_error(std::string_view what, const Error& e) {
  std::fprintf(stderr, "merge: %.*s%s\n", static_cast<int>(what.size()), what.data(),
               e.render().c_str());
}

Result<std::pair<db::Agent, db::Agent>> read_pair(CoreState& core, std::int64_t keep_id,
                                                  std::int64_t absorb_id) {
  db::Agent kept = VORLEN_TRY(db::agent_by_id(*core.lock_db(), keep_id));
  db::Agent absorbed = VORLEN_TRY(db::agent_by_id(*core.lock_db(), absorb_id));
  return std::make_pair(std::move(kept), std::move(absorbed));
}

// The slug the kept agent takes: none when no name is given, it makes no
// slug, or it is the kept agent's own.
std::optional<std::string> new_slug(const db::Agent& kept, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string slug = slugify(*name);
  if (slug.empty() || slug == kept.slug) return std::nullopt;
  return slug;
}

std::string busy(const db::Agent& a) {
  return "@" + a.slug + " is busy; merge them once both are quiet";
}

std::string merged_model(CoreState& core, const db::Agent& kept, const db::Agent& absorbed) {
  return providers::pricier_model(kept.model, absorbed.model, current_settings(core).prices);
}

// The store changes of a merge, all or nothing. The agents are read again
// inside, so that a merge or removal that finished since the checks is seen.
// The stored paths of the files the chats' ends let go of, to remove once
// the store's lock is let go (agents::chat_end_kept).
Result<std::vector<db::AttachmentFileRow>> merge_records(CoreState& core,
                                                         const db::Agent& checked_kept,
                                                         const db::Agent& checked_absorbed,
                                                         const std::optional<std::string>& slug,
                                                         const std::string& model) {
  auto db = core.lock_db();
  auto sp = VORLEN_TRY(db::Savepoint::begin(*db, "merge_agents"));
  db::Agent kept = VORLEN_TRY(db::agent_by_id(*db, checked_kept.id));
  db::Agent absorbed = VORLEN_TRY(db::agent_by_id(*db, checked_absorbed.id));
  if (kept.removed_at || absorbed.removed_at) return Error(std::string(kAlreadyLeft));
  // Work still waiting for either agent (a message kept for its turn, work
  // the allowance held back) is as good as a running turn: it would end
  // with the chats below, or go with the absorbed agent. It can wait
  // unseen as long as a temporary chat is open, while the agent looks at
  // rest, so the store is asked rather than the agent's state.
  for (const db::Agent* a : {&kept, &absorbed}) {
    if (VORLEN_TRY(db::agent_has_waiting_work(*db, a->id))) return Error(busy(*a));
  }

  if (slug) {
    auto holder = VORLEN_TRY(db::agent_by_handle(*db, kept.vorlen_id, *slug));
    if (holder && holder->id != absorbed.id) {
      return Error("there is already a cottage called " + echo_text(*slug));
    }
  }
  // The absorbed agent leaves first, so that at no point two live agents
  // share the slug the kept agent may take from it.
  VORLEN_TRY(db::mark_agent_removed(*db, absorbed.id));
  if (slug) VORLEN_TRY(db::set_agent_slug(*db, kept.id, *slug));

  db::Agent merged = kept;
  merged.role = merged_role(kept.role, absorbed.role);
  merged.prompt = merged_prompt(kept.prompt, absorbed.slug, absorbed.prompt);
  merged.tools = merged_tools(kept.tools, absorbed.tools);
  merged.model = model;
  VORLEN_TRY(db::update_agent(*db, merged));
  VORLEN_TRY(db::set_agent_merged(*db, kept.id, merged_slugs(kept, absorbed)));

  std::string kept_notes = VORLEN_TRY(db::agent_notes(*db, kept.id));
  std::string absorbed_notes = VORLEN_TRY(db::agent_notes(*db, absorbed.id));
  std::string_view added = trim(absorbed_notes);
  if (!added.empty()) {
    std::string combined = std::string(trim_end(kept_notes)) + "\n\n## From @" + absorbed.slug +
                           "\n" + std::string(added);
    VORLEN_TRY(db::set_agent_notes(*db, kept.id, combined));
    VORLEN_TRY(db::carry_notes_mark_to_notes(*db, absorbed.id, kept.id));
  }

  VORLEN_TRY(db::move_traffic(*db, absorbed.id, kept.id));
  // The person's queued messages not yet begun for the absorbed agent go to
  // the one it joins, which now does its work; they would fail at an empty
  // cottage.
  VORLEN_TRY(db->execute("UPDATE queue SET agent_id=? WHERE agent_id=? AND status='waiting'",
                         {kept.id, absorbed.id}));
  // Both chats end as every chat does; the files of the rows that go are
  // removed only once all of the merge is kept.
  std::vector<db::AttachmentFileRow> gone =
      VORLEN_TRY(agents::end_agent_chat_locked(*db, kept.id, {}));
  for (db::AttachmentFileRow& path :
       VORLEN_TRY(agents::end_agent_chat_locked(*db, absorbed.id, {}))) {
    gone.push_back(std::move(path));
  }
  VORLEN_TRY(db::kv_set(*db, std::string(kFilesToDoKey) + std::to_string(absorbed.id),
                        json_text(Json{{"keep_id", kept.id},
                                       {"from", kept.slug},
                                       {"to", slug.value_or(kept.slug)},
                                       {"absorbed_slug", absorbed.slug}})));
  VORLEN_TRY(sp.release());
  return gone;
}

// The kept agent's workspace follows its new slug. When something already
// lies under the new name, the old folder's files are copied in beside it
// (nothing overwritten) and the old folder stays.
Status move_workspace(CoreState& core, std::int64_t kept_id, const std::string& from_slug,
                      const std::string& slug) {
  const fs::path from = VORLEN_TRY(agents::workspace_folder(core, kept_id, from_slug));
  const fs::path to = VORLEN_TRY(agents::workspace_folder(core, kept_id, slug));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return ok_status();
  if (rename_no_replace(from, to)) return ok_status();
  VORLEN_TRY(agents::copy_folder(from, to));
  return ok_status();
}

// The file steps of a merge whose records are kept: the kept workspace
// moves to its new name, then takes a copy of the absorbed agent's files.
// Done again after a stop, they finish what was begun: the copy never
// overwrites what is there.
Status merge_files(CoreState& core, std::int64_t kept_id, const std::string& from_slug,
                   const std::string& to_slug, const db::Agent& absorbed) {
  if (from_slug != to_slug) VORLEN_TRY(move_workspace(core, kept_id, from_slug, to_slug));
  fs::path to = VORLEN_TRY(sandbox::workspace_at(core, kept_id, to_slug));
  VORLEN_TRY(sandbox::workspace_of(core, absorbed));
  fs::path from = VORLEN_TRY(agents::workspace_folder(core, absorbed.id, absorbed.slug));
  VORLEN_TRY(agents::copy_folder(from, to / ("from-" + absorbed.slug)));
  return ok_status();
}

// Does the file steps and lets the mark go once they are done; a failure
// leaves the mark for the next start.
void finish_files(CoreState& core, std::int64_t kept_id, const std::string& from_slug,
                  const std::string& to_slug, const db::Agent& absorbed) {
  if (Status done = merge_files(core, kept_id, from_slug, to_slug, absorbed); !done) {
    log_file_error("some of @" + absorbed.slug + "'s files weren't copied: ", done.error());
    return;
  }
  (void)db::kv_delete(*core.lock_db(), std::string(kFilesToDoKey) + std::to_string(absorbed.id));
}

}  // namespace

std::string merged_role(std::string_view kept, std::string_view absorbed) {
  std::string role(trim(kept));
  while (!role.empty() && role.back() == '.') role.pop_back();
  return role + ". Also: " + std::string(trim(absorbed));
}

std::string merged_prompt(std::string_view kept, std::string_view absorbed_slug,
                          std::string_view absorbed) {
  return std::string(trim(kept)) + "\n\nYou also do the work of @" + std::string(absorbed_slug) +
         ", who has joined your house. Their instructions:\n" + std::string(trim(absorbed));
}

std::vector<std::string> merged_tools(const std::vector<std::string>& kept,
                                      const std::vector<std::string>& absorbed) {
  std::vector<std::string> out = kept;
  for (const std::string& t : absorbed) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<std::string> merged_slugs(const db::Agent& kept, const db::Agent& absorbed) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const std::string& s : kept.merged) add(s);
  add(absorbed.slug);
  for (const std::string& s : absorbed.merged) add(s);
  return out;
}

Result<Json> merge_preview(CoreState& core, std::int64_t keep_id, std::int64_t absorb_id,
                           const std::optional<std::string>& name) {
  auto [kept, absorbed] = VORLEN_TRY(read_pair(core, keep_id, absorb_id));
  if (keep_id == absorb_id || kept.is_mayor || absorbed.is_mayor ||
      kept.vorlen_id != absorbed.vorlen_id) {
    return Error(std::string(kCantMerge));
  }
  std::string slug = new_slug(kept, name).value_or(kept.slug);
  if (slug.size() > agents::kMaxSlugChars) return Error(std::string(agents::kNameTooLong));
  Json tools = Json::array();
  for (const std::string& t : merged_tools(kept.tools, absorbed.tools)) tools.push_back(t);

  fs::path ws = VORLEN_TRY(sandbox::workspace_of(core, absorbed));
  std::int64_t files = agents::count_entries(ws);
  std::string notes = VORLEN_TRY(db::agent_notes(*core.lock_db(), absorbed.id));

  return Json{{"name", slug},
              {"role", merged_role(kept.role, absorbed.role)},
              {"model", merged_model(core, kept, absorbed)},
              {"tools", tools},
              {"notes_added_chars", static_cast<std::int64_t>(char_count(trim(notes)))},
              {"files_moved", files},
              {"removed", absorbed.slug}};
}

Result<db::Agent> merge_agents(CoreState& core, std::int64_t keep_id, std::int64_t absorb_id,
                               const std::optional<std::string>& name) {
  if (keep_id == absorb_id) return Error(std::string(kSameAgent));
  auto [kept, absorbed] = VORLEN_TRY(read_pair(core, keep_id, absorb_id));
  if (kept.removed_at || absorbed.removed_at) return Error(std::string(kAlreadyLeft));
  if (kept.is_mayor || absorbed.is_mayor) return Error(std::string(kMayorCantMerge));
  if (kept.vorlen_id != absorbed.vorlen_id) return Error(std::string(kOtherDunmir));
  for (const db::Agent* a : {&kept, &absorbed}) {
    if (is_busy(agents::agent_state_of(core, a->id).first)) return Error(busy(*a));
  }

  std::optional<std::string> slug = new_slug(kept, name);
  if (slug && slug->size() > agents::kMaxSlugChars) {
    return Error(std::string(agents::kNameTooLong));
  }
  agents::chat_end_kept(core, VORLEN_TRY(merge_records(core, kept, absorbed, slug,
                                                       merged_model(core, kept, absorbed))));

  if (auto hook = after_records_hook.get()) hook();
  // Files, outside the store's lock.
  finish_files(core, kept.id, kept.slug, slug.value_or(kept.slug), absorbed);

  agents::after_retired(core, absorbed.id);
  agents::stop_agent_worker(core, kept.id);
  core.start_agent_worker(kept.id);
  core.emit_event(rpc::notes_event(kept.id));
  core.emit_event(rpc::session_event(kept.id));
  core.emit_event(rpc::agents_event());
  return db::agent_by_id(*core.lock_db(), kept.id);
}

void finish_interrupted_merges(CoreState& core) {
  auto marks = [&]() -> Result<std::vector<db::Row>> {
    return core.lock_db()->query_all("SELECT key, value FROM kv WHERE key GLOB ?",
                                     {std::string(kFilesToDoKey) + "*"});
  }();
  if (!marks) {
    log_file_error("merges cut short weren't looked for: ", marks.error());
    return;
  }
  for (const db::Row& row : *marks) {
    Status done = [&]() -> Status {
      const std::string key = VORLEN_TRY(row.get<std::string>(0));
      std::optional<Json> mark = try_parse_json(VORLEN_TRY(row.get<std::string>(1)));
      std::optional<std::int64_t> absorbed_id =
          db::parse_decimal_i64(std::string_view(key).substr(kFilesToDoKey.size()));
      // Only a merge the store holds as done is finished: the absorbed
      // agent gone, named among the kept agent's, whose slug is the mark's.
      auto kept = absorbed_id && mark && mark->is_object() && (*mark)["keep_id"].is_number_integer()
                      ? db::agent_by_id(*core.lock_db(), (*mark)["keep_id"].get<std::int64_t>())
                      : Result<db::Agent>(Error("no merge"));
      auto absorbed = absorbed_id ? db::agent_by_id(*core.lock_db(), *absorbed_id)
                                  : Result<db::Agent>(Error("no merge"));
      const bool whole =
          kept && absorbed && !kept->removed_at && absorbed->removed_at &&
          kept->vorlen_id == absorbed->vorlen_id && (*mark)["from"].is_string() &&
          (*mark)["to"] == kept->slug &&
          std::find(kept->merged.begin(), kept->merged.end(), absorbed->slug) != kept->merged.end();
      if (!whole) return db::kv_delete(*core.lock_db(), key);
      finish_files(core, kept->id, (*mark)["from"].get<std::string>(), kept->slug, *absorbed);
      return ok_status();
    }();
    if (!done) log_file_error("a merge cut short wasn't finished: ", done.error());
  }
}

void set_after_records_hook(std::function<void()> hook) { after_records_hook.set(std::move(hook)); }

}  // namespace vorlen::merge
