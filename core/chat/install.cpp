// The chat's registrations; see install.h.
#include "core/chat/install.h"

#include "core/agents/seams.h"
#include "core/attach/attach.h"
#include "core/attach/upload_pieces.h"
#include "core/base/base64.h"
#include "core/chat/chat.h"
#include "core/chat/chat_view.h"
#include "core/context/shares.h"
#include "core/rpc/chat_ops.h"
#include "core/rpc/events.h"
#include "core/rpc/views_json.h"
#include "core/rpc/workspace_files.h"
#include "core/state/state.h"

namespace vorlen::chat {

namespace {

using StatePtr = std::shared_ptr<CoreState>;

Result<Json> empty_answer(Status done) {
  if (!done.ok()) return done.error();
  return Json::object();
}

rpc::ChatOps chat_operations() {
  rpc::ChatOps ops;
  ops.chat = [](const StatePtr& s, const Rpc::Chat& r) -> Result<Json> {
    ChatView view = VORLEN_TRY(chat_view(*s, r.agent_id, r.session_id, r.before));
    OrderedJson items =
        rpc::list_json(view.items, [](const db::ChatItem& i) { return i.to_json(); });
    Json out{{"items", rpc::to_value(items)}, {"session_id", view.session_id}};
    if (view.earlier) out["earlier"] = *view.earlier;
    if (view.temporary) out["temporary"] = true;
    if (!view.waiting.empty()) out["waiting"] = waiting_json(view.waiting);
    return out;
  };
  ops.chat_text = [](const StatePtr& s, const Rpc::Chat& r) {
    return chat_view_text(*s, r.agent_id, r.session_id, r.before);
  };
  ops.try_again = [](const StatePtr& s, const Rpc::TryAgain& r) {
    return empty_answer(shelve_last_answer(*s, r.agent_id));
  };
  ops.alternatives = [](const StatePtr& s, const Rpc::Alternatives& r) -> Result<Json> {
    auto list = VORLEN_TRY(list_alternatives(*s, r.agent_id));
    Json out = Json::array();
    for (const Alternative& a : list) {
      out.push_back(Json{{"created_at", a.created_at}, {"id", a.id}, {"text", a.text}});
    }
    return out;
  };
  ops.use_alternative = [](const StatePtr& s, const Rpc::UseAlternative& r) {
    return empty_answer(swap_in_alternative(*s, r.agent_id, r.alternative_id));
  };
  ops.edit_message = [](const StatePtr& s, const Rpc::EditMessage& r) {
    return edit_chat_message(*s, r.agent_id, r.message_id, r.text, r.confirm.value_or(false));
  };
  ops.set_chat_model = [](const StatePtr& s, const Rpc::SetChatModel& r) -> Result<Json> {
    auto limits = VORLEN_TRY(switch_chat_model(*s, r.agent_id, r.model));
    return Json{{"limits", limits}};
  };
  ops.new_chat = [](const StatePtr& s, const Rpc::NewChat& r) -> Result<Json> {
    bool temporary = r.temporary.value_or(false);
    std::int64_t conversation =
        VORLEN_TRY(configure_new_chat(*s, r.agent_id, r.project_id, temporary));
    s->emit_event(rpc::session_event(r.agent_id));
    Json retained = temporary ? Json(std::string(kTemporaryNotice)) : Json(nullptr);
    return Json{{"conversation_id", conversation}, {"retained", retained}};
  };
  ops.new_session = [](const StatePtr& s, const Rpc::NewSession& r) {
    return empty_answer(close_current_chat(*s, r.agent_id));
  };
  ops.attach = [](const StatePtr& s, const Rpc::Attach& r) -> Result<Json> {
    // With the file's size it is one piece of an upload sent in pieces:
    // answered with how much the computer holds until the file is whole.
    if (r.total || r.offset) {
      if (!r.total) return Error("a piece of a file needs the file's size");
      attach::UploadPiece piece{.agent_id = r.agent_id,
                                .name = r.name,
                                .key = r.key ? std::string_view(*r.key) : std::string_view(),
                                .offset = r.offset.value_or(0),
                                .total = *r.total,
                                .data = r.data};
      attach::PieceAnswer got = VORLEN_TRY(attach::receive_upload_piece(*s, piece));
      if (!got.stored) return Json{{"received", got.received}};
      return rpc::to_value(rpc::attachment_json(*got.stored));
    }
    attach::Attachment a =
        VORLEN_TRY(attach::store_attachment(*s, r.agent_id, r.name, r.data, r.key.value_or("")));
    return rpc::to_value(rpc::attachment_json(a));
  };
  ops.attachments = [](const StatePtr& s, const Rpc::Attachments& r) -> Result<Json> {
    auto list = VORLEN_TRY(attach::chat_attachments(*s, r.agent_id));
    return rpc::to_value(rpc::list_json(list, rpc::attachment_json));
  };
  ops.attachment_file = [](const StatePtr& s, const Rpc::AttachmentFile& r) -> Result<Json> {
    auto wanted = VORLEN_TRY(rpc::piece_wanted(r.offset, r.length, r.version));
    if (wanted) {
      attach::AttachmentPiece p =
          VORLEN_TRY(attach::read_attachment_piece(*s, r.id, wanted->offset, wanted->length));
      VORLEN_TRY(rpc::check_version(p.piece, r.version));
      return rpc::piece_json(p.name, p.piece);
    }
    attach::AttachmentFile f = VORLEN_TRY(attach::read_attachment_file(*s, r.id));
    return Json{{"data", base64_encode(f.bytes)}, {"name", f.name}};
  };
  return ops;
}

agents::ChatServices chat_services_group() {
  agents::ChatServices services;
  services.chat_model = chat_model;
  services.shared_context_block = context::shared_context_block;
  services.attachment_media = attach::attachment_media;
  services.end_chat = end_chat_locked;
  services.gather_files = gather_named_files;
  services.after_end = attach::let_go_of_closed_chats_uploads;
  services.message_with_attachments = attach::message_with_attachments;
  return services;
}

}  // namespace

void install_chat() {
  rpc::set_chat_ops(chat_operations());
  agents::set_chat_services(chat_services_group());
}

}  // namespace vorlen::chat
