// The arms of the chat and message operations: the human's messages, the
// chat's own operations, the notes, the archive of past chats, search and
// the library. The workspace files and opening a file are in
// dispatch_files.cpp.
//
// `say` and `stop_task` forward to the turn engine's services
// (`set_control_services`); the chat view, asking again, alternatives,
// edits, a chat's model, new chats and the attachments forward to the chat
// component's operations (`set_chat_ops`). The notes, the archive, search
// and the library are single store queries made here; the reads run on a
// read connection, beside the writer, and the notes' writes under the
// database lock.
#include "core/db/kv.h"
#include "core/db/library.h"
#include "core/db/search.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/chat_ops.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/events.h"
#include "core/rpc/views_json.h"

namespace vorlen::rpc {

namespace {

// Calls the registered chat operation, or answers "not available yet".
template <class Request>
Result<Json> forward(const ChatOp<Request>& op, const std::shared_ptr<CoreState>& state,
                     const Request& r) {
  if (!op) return not_available();
  return op(state, r);
}

// The search limits of the search box and the library panel.
constexpr std::int64_t kSearchLimit = 30;
constexpr std::int64_t kLibraryLimit = 100;

}  // namespace

Result<Json> Arms::operator()(Rpc::Say& r) const {
  auto say = control_services().say;
  if (!say) return not_available();
  return say(state, r);
}
Result<Json> Arms::operator()(Rpc::Attach& r) const { return forward(chat_ops().attach, state, r); }
Result<Json> Arms::operator()(Rpc::Attachments& r) const {
  return forward(chat_ops().attachments, state, r);
}
Result<Json> Arms::operator()(Rpc::AttachmentFile& r) const {
  return forward(chat_ops().attachment_file, state, r);
}
Result<Json> Arms::operator()(Rpc::TryAgain& r) const {
  return forward(chat_ops().try_again, state, r);
}
Result<Json> Arms::operator()(Rpc::Alternatives& r) const {
  return forward(chat_ops().alternatives, state, r);
}
Result<Json> Arms::operator()(Rpc::UseAlternative& r) const {
  return forward(chat_ops().use_alternative, state, r);
}
Result<Json> Arms::operator()(Rpc::EditMessage& r) const {
  return forward(chat_ops().edit_message, state, r);
}
Result<Json> Arms::operator()(Rpc::SetChatModel& r) const {
  return forward(chat_ops().set_chat_model, state, r);
}
Result<Json> Arms::operator()(Rpc::StopTask& r) const {
  auto stop_task = control_services().stop_task;
  if (!stop_task) return not_available();
  std::int64_t stopped = VORLEN_TRY(stop_task(state, r));
  return Json{{"stopped", stopped}};
}
Result<Json> Arms::operator()(Rpc::NewChat& r) const {
  return forward(chat_ops().new_chat, state, r);
}
Result<Json> Arms::operator()(Rpc::NewSession& r) const {
  return forward(chat_ops().new_session, state, r);
}
Result<Json> Arms::operator()(Rpc::Chat& r) const { return forward(chat_ops().chat, state, r); }

Result<Json> Arms::operator()(Rpc::Search& r) const {
  auto hits = VORLEN_TRY([&] {
    auto db = state->read_db();
    return db::search_messages_and_library(*db, r.query, kSearchLimit);
  }());
  Json out = Json::array();
  for (Json& hit : hits) out.push_back(std::move(hit));
  return out;
}

Result<Json> Arms::operator()(Rpc::Notes& r) const {
  std::string body = VORLEN_TRY([&] {
    auto db = state->read_db();
    return db::agent_notes(*db, r.agent_id);
  }());
  return Json{{"body", std::move(body)}};
}

Result<Json> Arms::operator()(Rpc::SetNotes& r) const {
  {
    auto db = state->lock_db();
    // Notes of an agent that does not exist would be kept for nobody.
    VORLEN_TRY(db::agent_by_id(*db, r.agent_id));
    VORLEN_TRY(db::set_agent_notes(*db, r.agent_id, r.body));
  }
  {
    // The notes now hold what the human wrote: no outside source is read
    // into them any more.
    auto db = state->lock_db();
    VORLEN_TRY(db::kv_set(*db, "notes_read:" + std::to_string(r.agent_id), ""));
  }
  state->emit_event(notes_event(r.agent_id));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::Archive& r) const {
  auto sessions = VORLEN_TRY([&] {
    auto db = state->read_db();
    return db::past_sessions(*db, r.agent_id, r.query);
  }());
  return to_value(list_json(sessions, [](const db::SessionSummary& s) { return s.to_json(); }));
}

Result<Json> Arms::operator()(Rpc::Library& r) const {
  std::int64_t vorlen = state->current_vorlen_id();
  auto notes = VORLEN_TRY([&] {
    auto db = state->read_db();
    return db::search_library(*db, vorlen, r.query, kLibraryLimit);
  }());
  return to_value(list_json(notes, [](const db::LibraryNote& n) { return n.to_json(); }));
}

}  // namespace vorlen::rpc
