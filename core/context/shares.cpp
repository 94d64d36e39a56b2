// Creating, viewing, listing and revoking context shares; see shares.h.
#include "core/context/shares.h"

#include "core/base/time.h"
#include "core/context/context.h"
#include "core/rpc/work_services.h"
#include "core/state/state.h"

namespace vorlen::context {

namespace {

constexpr std::string_view kArchived = "(archived project)";

std::string project_name(CoreState& state, std::int64_t project_id) {
  auto info = open_project_info(state, project_id);
  return info ? info->name : std::string(kArchived);
}

// The stored item list; text that is not such a list counts as no items.
std::vector<ShareItem> stored_items(const std::string& text) {
  auto items = share_items_from_json(text);
  return items ? std::move(items).value() : std::vector<ShareItem>{};
}

}  // namespace

Result<ContextShareView> context_share_view(CoreState& state, std::int64_t share_id) {
  auto row = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db->query_opt(
        "SELECT from_project, to_project, mode, items, created_at, revoked_at FROM "
        "context_shares WHERE id=?",
        {share_id});
  }());
  if (!row) return Error("no such share");
  ContextShareView v;
  v.id = share_id;
  v.from_project = VORLEN_TRY(row->get<std::int64_t>(0));
  v.to_project = VORLEN_TRY(row->get<std::int64_t>(1));
  v.mode = VORLEN_TRY(row->get<std::string>(2));
  v.items = stored_items(VORLEN_TRY(row->get<std::string>(3)));
  v.created_at = VORLEN_TRY(row->get<std::string>(4));
  v.revoked_at = VORLEN_TRY(row->get<std::optional<std::string>>(5));
  v.labels = share_item_labels(state, v.from_project, v.items);
  v.from_name = project_name(state, v.from_project);
  v.to_name = project_name(state, v.to_project);
  return v;
}

Result<ContextShareView> create_context_share(CoreState& state, std::int64_t from_project,
                                              std::int64_t to_project,
                                              const std::vector<ShareItem>& items,
                                              std::string_view mode) {
  if (mode != "snapshot" && mode != "ongoing") return Error("share a snapshot, or ongoing access");
  if (from_project == to_project) return Error("choose a different project to share with");
  if (items.empty()) return Error("choose something to share");
  ProjectInfo from = VORLEN_TRY(open_project_info(state, from_project));
  ProjectInfo to = VORLEN_TRY(open_project_info(state, to_project));
  if (from.vorlen_id != to.vorlen_id) return Error("projects can share only within one village");
  // Every item must be readable now, in both modes.
  std::string text = VORLEN_TRY(share_items_text(state, from_project, items));
  std::optional<std::string> snapshot;
  if (mode == "snapshot") snapshot = std::move(text);
  std::int64_t id = VORLEN_TRY([&]() -> Result<std::int64_t> {
    auto db = state.lock_db();
    VORLEN_TRY(db->execute(
        "INSERT INTO context_shares(from_project, to_project, mode, items, snapshot, created_at) "
        "VALUES(?,?,?,?,?,?)",
        {from_project, to_project, mode, share_items_to_json(items), snapshot, now_rfc3339()}));
    return db->last_insert_rowid();
  }());
  return context_share_view(state, id);
}

Result<std::vector<ContextShareView>> list_context_shares(CoreState& state,
                                                          std::optional<std::int64_t> project_id) {
  std::int64_t vorlen_id = state.current_vorlen_id();
  auto ids = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db->query_map<std::int64_t>(
        "SELECT s.id FROM context_shares s JOIN projects p ON p.id=s.to_project "
        "WHERE p.vorlen_id=?1 AND (?2 IS NULL OR s.from_project=?2 OR s.to_project=?2) "
        "ORDER BY s.id DESC",
        {vorlen_id, project_id}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
  }());
  std::vector<ContextShareView> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) out.push_back(VORLEN_TRY(context_share_view(state, id)));
  return out;
}

Result<ContextShareView> end_context_share(CoreState& state, std::int64_t share_id) {
  VORLEN_TRY(context_share_view(state, share_id));
  {
    auto db = state.lock_db();
    VORLEN_TRY(
        db->execute("UPDATE context_shares SET revoked_at=? WHERE id=? AND revoked_at IS NULL",
                    {now_rfc3339(), share_id}));
  }
  return context_share_view(state, share_id);
}

void install_project_services() {
  rpc::ProjectServices s;
  s.insert_project = [](CoreState& state, const std::string& name) {
    return insert_project(state, name);
  };
  s.list_project_chats = list_project_chats;
  s.create_context_share = [](CoreState& state, std::int64_t from, std::int64_t to,
                              const std::vector<ShareItem>& items, const std::string& mode) {
    return create_context_share(state, from, to, items, mode);
  };
  s.list_context_shares = list_context_shares;
  s.end_context_share = end_context_share;
  rpc::set_project_services(std::move(s));
}

}  // namespace vorlen::context
