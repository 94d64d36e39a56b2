// A chat's own model, temporary chats, and closing and opening chats; see
// chat.h.
#include "core/agents/seams.h"
#include "core/chat/chat.h"
#include "core/context/context.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/providers/providers.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::chat {

namespace {

bool is_coding_program(std::string_view provider) {
  return provider == "claude-code" || provider == "chatgpt" || provider == "gemini";
}

// How many of the conversation's attachments each note is about.
struct AttachmentCounts {
  std::int64_t pictures = 0;    // prepared for the model
  std::int64_t scans = 0;       // PDFs without a text layer or recognised text
  std::int64_t read_scans = 0;  // PDFs without a text layer, with recognised text
};

Result<AttachmentCounts> count_attachments(db::Connection& c, std::int64_t conversation_id) {
  auto row =
      VORLEN_TRY(c.query_one("SELECT COALESCE(SUM(kind='image' AND text IS NOT NULL),0), "
                             "COALESCE(SUM(kind='pdf' AND text IS NULL AND ocr IS NULL),0), "
                             "COALESCE(SUM(kind='pdf' AND text IS NULL AND ocr IS NOT NULL),0) "
                             "FROM attachments WHERE conversation_id=?",
                             {conversation_id}));
  AttachmentCounts n;
  n.pictures = VORLEN_TRY(row.get<std::int64_t>(0));
  n.scans = VORLEN_TRY(row.get<std::int64_t>(1));
  n.read_scans = VORLEN_TRY(row.get<std::int64_t>(2));
  return n;
}

std::optional<std::string> conversation_model(db::Connection& c, std::int64_t agent_id) {
  auto conversation = work::current_conversation(c, agent_id);
  if (!conversation.ok()) return std::nullopt;
  auto model = c.query_value<std::optional<std::string>>(
      "SELECT model FROM conversations WHERE id=?", {conversation.value()});
  if (!model.ok()) return std::nullopt;
  return model.value();
}

}  // namespace

Result<std::vector<std::string>> switch_chat_model(CoreState& state, std::int64_t agent_id,
                                                   const std::optional<std::string>& model) {
  db::Agent agent;
  std::int64_t conversation = 0;
  std::optional<std::string> override_model;
  {
    auto db = state.lock_db();
    agent = VORLEN_TRY(db::agent_by_id(*db, agent_id));
    conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
    override_model = conversation_model(*db, agent_id);
  }
  std::optional<std::string> chosen;
  if (model && !model->empty()) chosen = *model;
  std::string old_model = override_model.value_or(agent.model);
  std::string new_model = chosen.value_or(agent.model);
  std::string_view old_provider = providers::provider_of(old_model);
  std::string_view new_provider = providers::provider_of(new_model);

  std::vector<std::string> notes;
  if (old_provider != new_provider && is_coding_program(old_provider)) {
    notes.push_back(old_model + " kept its own memory of this chat on its side; " + new_model +
                    " picks up from the chat as shown here, so tool details from earlier turns "
                    "may be summarised");
  }
  if (new_provider == "ollama") {
    notes.push_back(new_model +
                    " runs on this computer with a smaller context: long chats are shortened to "
                    "fit, and it can't use web search");
  } else if (new_provider == "rehearsal") {
    notes.push_back("the rehearsal model only pretends to work; nothing it says is real");
  }
  AttachmentCounts counts = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return count_attachments(*db, conversation);
  }());
  if (counts.pictures > 0 && new_provider != "anthropic" && new_provider != "openai") {
    notes.push_back(new_model +
                    " can't see pictures: it's told a picture was attached, but not what's in it");
  }
  if (counts.scans > 0 && new_provider != "anthropic") {
    notes.push_back(new_model +
                    " can't read scanned PDFs (ones without a text layer); Claude models can");
  }
  if (counts.read_scans > 0 && new_provider != "anthropic") {
    notes.push_back(new_model +
                    " gets the words of scanned PDFs as read on this computer, which may have "
                    "mistakes; Claude models see the pages themselves");
  }

  std::int64_t session = 0;
  {
    auto db = state.lock_db();
    VORLEN_TRY(db->execute("UPDATE conversations SET model=? WHERE id=?", {chosen, conversation}));
    session = VORLEN_TRY(db::current_session(*db, agent_id));
  }
  // Every page's model box names the chat's model from the agents' entries,
  // which they read again on this event.
  state.emit_event(rpc::agents_event());
  VORLEN_TRY(forget_provider_session(state, agent_id, session));
  return notes;
}

std::optional<std::string> chat_model(CoreState& state, std::int64_t agent_id) {
  auto db = state.lock_db();
  return conversation_model(*db, agent_id);
}

bool chat_is_temporary(CoreState& state, std::int64_t agent_id) {
  auto db = state.lock_db();
  auto conversation = work::current_conversation(*db, agent_id);
  if (!conversation.ok()) return false;
  auto flag = db->query_value<std::int64_t>("SELECT temporary FROM conversations WHERE id=?",
                                            {conversation.value()});
  return flag.ok() && flag.value() != 0;
}

Status close_current_chat(CoreState& state, std::int64_t agent_id) {
  VORLEN_TRY(agents::end_agent_chat(state, agent_id, {}));
  state.emit_event(rpc::session_event(agent_id));
  return ok_status();
}

Result<std::int64_t> configure_new_chat(CoreState& state, std::int64_t agent_id,
                                        std::optional<std::int64_t> project_id, bool temporary) {
  if (project_id) {
    // A chat may only go into an open project of its agent's own
    // settlement: grants and shared context follow the project.
    auto db = state.lock_db();
    db::Agent agent = VORLEN_TRY(db::agent_by_id(*db, agent_id));
    context::ProjectInfo project = VORLEN_TRY(context::open_project_info(*db, *project_id));
    if (project.vorlen_id != agent.vorlen_id) {
      return Error("no project #" + std::to_string(*project_id));
    }
  }
  // The old chat ends and the new one opens in one step: a message said,
  // or a turn that finds its chat, in between would otherwise land in a
  // chat of the other kind.
  db::ChatEnding how;
  how.opens = db::ChatEnding::Opens{temporary, project_id};
  VORLEN_TRY(agents::end_agent_chat(state, agent_id, how));
  state.emit_event(rpc::session_event(agent_id));
  auto db = state.lock_db();
  return work::current_conversation(*db, agent_id);
}

}  // namespace vorlen::chat
