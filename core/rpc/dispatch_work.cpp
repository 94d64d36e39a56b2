// The arms of the operations of the queue, paused work, projects and shared context.
//
// The queue and the projects' shares forward to their components' services
// (work_services.h), paused work to the turn engine's `resume_paused`
// (`set_control_services`); `projects` reads the store itself. A queue arm
// that changes an item answers with the whole queue afterwards, and only
// after the change succeeded.
#include "core/base/registered.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/list_entries.h"
#include "core/rpc/work_services.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::rpc {

namespace {

constinit Registered<QueueServices> queue;
constinit Registered<ProjectServices> projects;

Json queue_json(const std::vector<QueueItem>& items) {
  return to_value(list_json(items, queue_item_json));
}

Result<Json> listed_queue(CoreState& state) {
  auto list = queue_services().list_queue;
  if (!list) return not_available();
  return queue_json(VORLEN_TRY(list(state)));
}

std::vector<ShareItem> share_items(const std::vector<Rpc::ShareItem>& items) {
  std::vector<ShareItem> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(ShareItem{i.kind, i.id});
  return out;
}

}  // namespace

void set_queue_services(QueueServices s) { queue.set(std::move(s)); }
QueueServices queue_services() { return queue.get(); }
void set_project_services(ProjectServices s) { projects.set(std::move(s)); }
ProjectServices project_services() { return projects.get(); }

Result<Json> Arms::operator()(Rpc::ResumePaused&) const {
  auto resume = control_services().resume_paused;
  if (!resume) return not_available();
  std::int64_t resumed = VORLEN_TRY(resume(state));
  return Json{{"resumed", resumed}};
}

// ---- The queue ----

Result<Json> Arms::operator()(Rpc::QueueAdd& r) const {
  auto enqueue = queue_services().enqueue_messages;
  if (!enqueue) return not_available();
  std::vector<QueueNewItem> items;
  items.reserve(r.items.size());
  for (auto& i : r.items)
    items.push_back(QueueNewItem{std::move(i.text), i.agent_id, i.key.value_or("")});
  auto ids = VORLEN_TRY(enqueue(state, items));
  return Json{{"ids", ids}};
}

Result<Json> Arms::operator()(Rpc::Queue&) const { return listed_queue(*state); }

Result<Json> Arms::operator()(Rpc::QueueEdit& r) const {
  auto edit = queue_services().edit_queued_message;
  if (!edit) return not_available();
  // `last` wins over `before`; with neither the item keeps its place.
  QueueMove move;
  if (r.last.value_or(false)) {
    move.kind = QueueMove::Kind::last;
  } else if (r.before) {
    move.kind = QueueMove::Kind::before;
    move.before = *r.before;
  }
  VORLEN_TRY(edit(*state, r.id, r.text, move));
  return listed_queue(*state);
}

Result<Json> Arms::operator()(Rpc::QueueCancel& r) const {
  auto cancel = queue_services().cancel_queued_message;
  if (!cancel) return not_available();
  VORLEN_TRY(cancel(*state, r.id));
  return listed_queue(*state);
}

// ---- Projects and shared context ----

Result<Json> Arms::operator()(Rpc::Projects&) const {
  std::int64_t vorlen_id = state->current_vorlen_id();
  // Read beside the writer. The settlement always has an open project to
  // list: when it has none, "General" is made on the write connection and
  // the list read again.
  auto read = [&] {
    auto db = state->read_db();
    return work::list_projects(*db, vorlen_id);
  };
  auto projects = VORLEN_TRY(read());
  if (projects.empty()) {
    {
      auto db = state->lock_db();
      VORLEN_TRY(work::general_project(*db, vorlen_id));
    }
    projects = VORLEN_TRY(read());
  }
  Json out = Json::array();
  for (const auto& p : projects) out.push_back(project_entry(p.id, p.name));
  return out;
}

Result<Json> Arms::operator()(Rpc::CreateProject& r) const {
  auto insert = project_services().insert_project;
  if (!insert) return not_available();
  std::int64_t id = VORLEN_TRY(insert(*state, r.name));
  return Json{{"id", id}};
}

Result<Json> Arms::operator()(Rpc::ProjectConversations& r) const {
  auto list = project_services().list_project_chats;
  if (!list) return not_available();
  auto chats = VORLEN_TRY(list(*state, r.project_id));
  return to_value(list_json(chats, conversation_entry_json));
}

Result<Json> Arms::operator()(Rpc::ShareContext& r) const {
  auto create = project_services().create_context_share;
  if (!create) return not_available();
  auto share =
      VORLEN_TRY(create(*state, r.from_project, r.to_project, share_items(r.items), r.mode));
  return to_value(context_share_json(share));
}

Result<Json> Arms::operator()(Rpc::ContextShares& r) const {
  auto list = project_services().list_context_shares;
  if (!list) return not_available();
  auto shares = VORLEN_TRY(list(*state, r.project_id));
  return to_value(list_json(shares, context_share_json));
}

Result<Json> Arms::operator()(Rpc::RevokeContextShare& r) const {
  auto end = project_services().end_context_share;
  if (!end) return not_available();
  return to_value(context_share_json(VORLEN_TRY(end(*state, r.id))));
}

}  // namespace vorlen::rpc
