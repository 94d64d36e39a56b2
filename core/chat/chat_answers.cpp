// Asking again, alternatives and edits; see chat.h.
#include <algorithm>
#include <functional>

#include "core/agents/pending.h"
#include "core/agents/routing.h"
#include "core/agents/states.h"
#include "core/attach/attach.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/chat/chat.h"
#include "core/chat/chat_internal.h"
#include "core/db/kv.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/providers/providers.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

namespace vorlen::chat {

namespace {

bool is_human(const db::Message& m) { return m.role == "user" && m.kind == "human"; }

Kept kept_of(const db::Message& m) { return Kept{m.role, m.kind, m.peer, m.text, m.blocks}; }

// The session's messages after `message_id`, removed. The caller holds the
// database lock.
Result<std::vector<Kept>> remove_after(db::Connection& c, std::int64_t session_id,
                                       std::int64_t message_id) {
  auto messages = VORLEN_TRY(db::session_messages(c, session_id));
  std::vector<Kept> kept;
  for (const db::Message& m : messages) {
    if (m.id > message_id) kept.push_back(kept_of(m));
  }
  VORLEN_TRY(
      c.execute("DELETE FROM messages WHERE session_id=? AND id>?", {session_id, message_id}));
  return kept;
}

// The text of an alternative: the last assistant text that is not blank,
// as it stands.
std::string alternative_text(const std::vector<Kept>& answer) {
  for (auto it = answer.rbegin(); it != answer.rend(); ++it) {
    if (it->role == "assistant" && !trim(it->text).empty()) return it->text;
  }
  return {};
}

// `forget_provider_session` with the database lock held.
Status forget_provider_session_locked(db::Connection& c, std::int64_t agent_id,
                                      std::int64_t session_id) {
  db::Agent agent = VORLEN_TRY(db::agent_by_id(c, agent_id));
  std::string provider(providers::provider_of(agent.model));
  std::string key = provider == "claude-code" ? "cc:" + std::to_string(session_id)
                                              : provider + ":" + std::to_string(session_id);
  return db::kv_delete(c, key);
}

// The edited message: the person's new words with the files the message
// was sent with. An edit changes the words; the files stay, for the chat and
// every later model, as they would for a message asked again. A text that
// already ends in the message's files (a caller that sent the message
// whole) keeps them once, and so does one whose files lost their line
// breaks in a one-line field.
std::string edited_text(const std::string& before, const std::string& edit) {
  const std::size_t at = attach::attached_files_at(before);
  if (at == std::string::npos) return edit;
  const std::string_view files = std::string_view(before).substr(at);
  std::string_view words = edit;
  if (words.ends_with(files)) return edit;
  std::string flat(files);
  std::erase_if(flat, [](char c) { return c == '\n' || c == '\r'; });
  if (words.ends_with(flat)) words.remove_suffix(flat.size());
  return std::string(trim(words)) + std::string(files);
}

}  // namespace

Status refuse_while_running(CoreState& state, std::int64_t agent_id) {
  if (agents::running_turn_of(state, agent_id)) return Error(std::string(kTurnRunning));
  return ok_status();
}

Status send_again(CoreState& state, std::int64_t agent_id, std::int64_t session_id,
                  std::string text, const std::function<Status(db::Connection&)>& rewrite) {
  // Kept like a said message, so that the message taken out of the chat
  // comes back after a stop. The chat's rewrite, with the provider's session
  // forgotten, is one transaction run once the text is kept and before it is
  // handed over (no worker takes a kept message meanwhile): should the store
  // refuse either, or no worker be there to take it, the chat stays as it
  // was and nothing is kept.
  auto rewrite_chat = [&]() -> Status {
    if (!agents::has_worker(state, agent_id)) return Error(kEmptyCottage);
    auto db = state.lock_db();
    auto tx = VORLEN_TRY(db::Transaction::begin(*db, true));
    // Held work stays held in the chat as it is: a message held back is in
    // the chat already and runs when let go, so sent again it would run
    // twice, and its pause notice would be shelved as an answer. Checked in
    // the rewrite's transaction, so no message is held between the two.
    if (VORLEN_TRY(db->query_value<std::int64_t>(
            "SELECT EXISTS(SELECT 1 FROM paused_work WHERE agent_id=?)", {agent_id})) != 0)
      return Error(std::string(kHeldWaits));
    VORLEN_TRY(rewrite(*db));
    VORLEN_TRY(forget_provider_session_locked(*db, agent_id, session_id));
    return tx.commit();
  };
  VORLEN_TRY(agents::hand_over_said(state, agent_id, std::move(text), rewrite_chat));
  state.emit_event(rpc::session_event(agent_id));
  return ok_status();
}

Result<LastHuman> last_human_message(CoreState& state, std::int64_t agent_id) {
  VORLEN_TRY(refuse_while_running(state, agent_id));
  auto db = state.lock_db();
  LastHuman last;
  last.session_id = VORLEN_TRY(db::current_session(*db, agent_id));
  auto messages = VORLEN_TRY(db::session_messages(*db, last.session_id));
  std::int64_t humans = 0;
  for (const db::Message& m : messages) {
    if (!is_human(m)) continue;
    last.message_id = m.id;
    last.anchor = humans++;
    last.text = m.text;
  }
  if (humans == 0) return Error(std::string(kNothingToTryAgain));
  return last;
}

Result<std::vector<Kept>> take_answers_after(CoreState& state, std::int64_t session_id,
                                             std::int64_t message_id) {
  auto db = state.lock_db();
  return remove_after(*db, session_id, message_id);
}

Status forget_provider_session(CoreState& state, std::int64_t agent_id, std::int64_t session_id) {
  auto db = state.lock_db();
  return forget_provider_session_locked(*db, agent_id, session_id);
}

Status shelve_last_answer(CoreState& state, std::int64_t agent_id) {
  LastHuman last = VORLEN_TRY(last_human_message(state, agent_id));
  const std::string text = last.text;
  return send_again(state, agent_id, last.session_id, text, [&](db::Connection& c) -> Status {
    auto answer = VORLEN_TRY(remove_after(c, last.session_id, last.message_id));
    if (!answer.empty()) {
      VORLEN_TRY(c.execute(
          "INSERT INTO alternatives(session_id, anchor, messages, created_at) VALUES(?,?,?,?)",
          {last.session_id, last.anchor, kept_list_to_json(answer), now_rfc3339()}));
    }
    VORLEN_TRY(c.execute("DELETE FROM messages WHERE id=?", {last.message_id}));
    return ok_status();
  });
}

Result<std::vector<Alternative>> list_alternatives(CoreState& state, std::int64_t agent_id) {
  LastHuman last = VORLEN_TRY(last_human_message(state, agent_id));
  auto rows = VORLEN_TRY([&] {
    auto db = state.lock_db();
    return db->query_all(
        "SELECT id, messages, created_at FROM alternatives WHERE session_id=? AND anchor=? "
        "ORDER BY id",
        {last.session_id, last.anchor});
  }());
  std::vector<Alternative> out;
  for (const db::Row& row : rows) {
    Alternative alt;
    alt.id = VORLEN_TRY(row.get<std::int64_t>(0));
    // An unreadable answer lists as an empty one rather than hiding the rest.
    auto answer = kept_list_from_json(VORLEN_TRY(row.get<std::string>(1)));
    if (answer.ok()) alt.text = alternative_text(answer.value());
    alt.created_at = VORLEN_TRY(row.get<std::string>(2));
    out.push_back(std::move(alt));
  }
  return out;
}

Status swap_in_alternative(CoreState& state, std::int64_t agent_id, std::int64_t alternative_id) {
  LastHuman last = VORLEN_TRY(last_human_message(state, agent_id));
  {
    // One transaction: the chosen answer is read first and written back in
    // the same breath as the shown one is shelved, so a failure part way
    // leaves both answers where they were.
    auto db = state.lock_db();
    auto row =
        db->query_opt("SELECT messages FROM alternatives WHERE id=? AND session_id=? AND anchor=?",
                      {alternative_id, last.session_id, last.anchor});
    if (!row.ok() || !row.value()) return Error("that alternative isn't for this message");
    std::vector<Kept> chosen =
        VORLEN_TRY(kept_list_from_json(VORLEN_TRY(row.value()->get<std::string>(0))));
    auto tx = VORLEN_TRY(db::Transaction::begin(*db, true));
    auto shown = VORLEN_TRY(remove_after(*db, last.session_id, last.message_id));
    if (!shown.empty()) {
      VORLEN_TRY(db->execute("UPDATE alternatives SET messages=?, created_at=? WHERE id=?",
                             {kept_list_to_json(shown), now_rfc3339(), alternative_id}));
    } else {
      VORLEN_TRY(db->execute("DELETE FROM alternatives WHERE id=?", {alternative_id}));
    }
    for (const Kept& k : chosen) {
      VORLEN_TRY(db::insert_message(*db, last.session_id, agent_id, k.role, k.kind, k.peer, k.text,
                                    k.blocks));
    }
    VORLEN_TRY(tx.commit());
  }
  VORLEN_TRY(forget_provider_session(state, agent_id, last.session_id));
  state.emit_event(rpc::session_event(agent_id));
  return ok_status();
}

Result<Json> edit_chat_message(CoreState& state, std::int64_t agent_id, std::int64_t message_id,
                               const std::string& text, bool confirm) {
  VORLEN_TRY(refuse_while_running(state, agent_id));
  std::int64_t session = 0;
  std::vector<db::Message> messages;
  {
    auto db = state.lock_db();
    session = VORLEN_TRY(db::current_session(*db, agent_id));
    messages = VORLEN_TRY(db::session_messages(*db, session));
  }
  auto edited = std::find_if(messages.begin(), messages.end(),
                             [&](const db::Message& m) { return m.id == message_id; });
  if (edited == messages.end()) return Error("that message isn't in this chat");
  if (!is_human(*edited)) return Error("only your own messages can be edited");
  std::int64_t anchor = std::count_if(messages.begin(), edited, is_human);
  std::int64_t later = std::count_if(messages.begin(), messages.end(),
                                     [&](const db::Message& m) { return m.id > message_id; });
  if (!confirm) return Json{{"confirm_needed", later > 0}, {"would_remove", later}};

  std::string again = edited_text(edited->text, text);
  if (trim(std::string_view(again).substr(0, attach::attached_files_at(again))).empty())
    return Error("an edited message can't be empty");
  VORLEN_TRY(
      send_again(state, agent_id, session, std::move(again), [&](db::Connection& c) -> Status {
        // The answers shelved for this question and the ones after it answered
        // texts that are gone; they must not be offered for the new one.
        VORLEN_TRY(
            c.execute("DELETE FROM messages WHERE session_id=? AND id>=?", {session, message_id}));
        VORLEN_TRY(c.execute("DELETE FROM alternatives WHERE session_id=? AND anchor>=?",
                             {session, anchor}));
        return ok_status();
      }));
  return Json{{"removed", later}};
}

}  // namespace vorlen::chat
