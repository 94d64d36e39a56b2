// The human's chat with an agent, reworked after the fact: asking the last
// question again (the earlier answer kept as an alternative), listing and
// bringing back alternatives, editing one of the human's own messages,
// choosing another model for this chat alone, and closing the chat or
// starting a new one (temporary, or in a chosen project).
//
// A chat is the agent's current session with its conversation row. Nothing
// here calls a model: a rewrite changes the stored chat and then hands the
// human's text to the agent's inbox again, exactly as a typed message
// arrives, and the worker stores and answers it. Every change is announced
// with the `session` event.
//
// Anchors: an alternative belongs to the position of the human message it
// answers among the session's human messages (0 for the first). A human
// message is deleted and sent again when asked again, so its id changes but
// its position stays.
//
// Locks: each step takes the database lock for one statement or a short
// group and releases it before the next; exchanging an alternative with the
// answer shown, and an edit's removal, each run in one transaction so that
// no answer can be lost between two steps. The rewrites refuse to run while
// one of the agent's turns runs (checked once, at the start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sessions.h"
#include "core/providers/kept.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::chat {

// The refusals of the rewrites.
inline constexpr std::string_view kTurnRunning =
    "wait for this answer to finish, or stop it, first";
inline constexpr std::string_view kNothingToTryAgain = "there's nothing to try again yet";
inline constexpr std::string_view kHeldWaits =
    "work held back for this agent waits to run; try again or edit once it has run";

// The text a temporary chat answers when it opens.
inline constexpr std::string_view kTemporaryNotice =
    "Nothing from this chat is kept after it closes: no messages, notes or memories. Dunmir "
    "keeps only spending records (model, tokens and cost) for the daily allowance.";

// The note in the agent's next chat when a temporary chat that closes
// still had messages waiting to run (not yet answered, or held back by the
// allowance): they went with it.
inline constexpr std::string_view kHeldWorkDropped =
    "Dropped: the temporary chat closed, so the messages it still had waiting (held back by the "
    "allowance or not yet answered) won't run.";

// The last human message of the agent's current session.
struct LastHuman {
  std::int64_t session_id = 0;
  std::int64_t message_id = 0;
  std::int64_t anchor = 0;  // its position among the session's human messages
  std::string text;
};
// Refused while a turn of the agent runs, and when the chat holds no human
// message. Opens a session when the agent has none.
Result<LastHuman> last_human_message(CoreState& state, std::int64_t agent_id);

// Removes the session's messages after `message_id` and gives them back in
// id order.
Result<std::vector<Kept>> take_answers_after(CoreState& state, std::int64_t session_id,
                                             std::int64_t message_id);

// Deletes the chat's session key of a coding-agent program ("cc:<session>"
// for claude-code, "<provider>:<session>" otherwise), chosen by the
// provider of the agent's own model. A missing agent is the store's error.
Status forget_provider_session(CoreState& state, std::int64_t agent_id, std::int64_t session_id);

// `try_again`: the answer to the last human message (and all after it) is
// shelved as an alternative, the human message is deleted and sent again.
Status shelve_last_answer(CoreState& state, std::int64_t agent_id);

// One shelved answer as the interface lists it.
struct Alternative {
  std::int64_t id = 0;
  std::string text;  // the last non-blank assistant text of the answer
  std::string created_at;
  bool operator==(const Alternative&) const = default;
};
// The alternatives of the last human message, oldest first.
Result<std::vector<Alternative>> list_alternatives(CoreState& state, std::int64_t agent_id);

// `use_alternative`: the chosen answer takes the place of the one shown,
// which takes the alternative's place (or, when nothing was shown, the
// alternative row goes). "that alternative isn't for this message" when it
// does not belong to the last human message of this chat.
Status swap_in_alternative(CoreState& state, std::int64_t agent_id, std::int64_t alternative_id);

// `edit_message`: without `confirm`, {"confirm_needed", "would_remove"};
// with it, the edited message and everything after it go (with the
// alternatives of its position and later ones), the new text is sent, and
// {"removed"} answers how many messages followed it.
Result<Json> edit_chat_message(CoreState& state, std::int64_t agent_id, std::int64_t message_id,
                               const std::string& text, bool confirm);

// `set_chat_model`: the chat's own model (none or empty: the agent's), and
// the notes on what the new model cannot do in this chat, in order.
Result<std::vector<std::string>> switch_chat_model(CoreState& state, std::int64_t agent_id,
                                                   const std::optional<std::string>& model);

// The model of the agent's current chat when it has one of its own. Any
// failure gives none (the agent's own model applies).
std::optional<std::string> chat_model(CoreState& state, std::int64_t agent_id);

// Whether the agent's current chat is temporary; any failure gives false.
bool chat_is_temporary(CoreState& state, std::int64_t agent_id);

// `new_session`: the agent's chat ends (end_chat_locked) and nothing new
// opens unless something goes on into the next chat.
Status close_current_chat(CoreState& state, std::int64_t agent_id);

// The one end of a chat, whichever way it ends (a turn's start past the
// chat's size, `new_chat`, `new_session`, a merge): the agent's open sessions
// close, and those without messages go with their conversations. What the
// person still needs goes on into the agent's next chat, opened for it when
// needed: the files a waiting message names (kept until its turn, held back
// by the allowance, or in `how.waiting`), wherever they are, and the files
// of the ending chat that no message of it carries yet. A temporary chat
// that closes takes the messages and shelved answers of all its sessions, its
// title and own uploads with it; one that `how.carries_on` goes on as the
// same temporary chat in a new session (its earlier ones kept to show), and
// an ordinary one that does goes on in a new conversation with the model
// chosen for it and in its project, its ended session linked to the new one
// (db::link_carried_session). A turn under way in a chat that goes
// moves to the next one. With `how.opens` the next chat opens in the same
// step, temporary or in a project. An ordinary chat's waiting messages and
// their files never go into a temporary chat: they stay where they are
// while one is open, and are kept again under new ids, to run in order,
// once a temporary chat closes into an ordinary one.
// Runs in the caller's transaction with the lock held; the stored paths of
// the files to remove once that is kept.
Result<std::vector<db::AttachmentFileRow>> end_chat_locked(db::Connection& c, std::int64_t agent_id,
                                                           const db::ChatEnding& how);

// Brings the files of the agent's ordinary chats that `text` names (as a
// message carries them) into the conversation of `session_id`, unless that
// is a temporary chat's: a message that waited, or came back with a copy,
// runs with its files wherever it runs.
Status gather_named_files(CoreState& state, std::int64_t agent_id, std::int64_t session_id,
                          const std::string& text);

// `new_chat`: checks the project (an open project of the agent's settlement,
// else "no project #<id>") before anything closes, closes the current chat,
// opens a new one in that project (or the general one) with its temporary
// flag, and gives the new conversation's id.
Result<std::int64_t> configure_new_chat(CoreState& state, std::int64_t agent_id,
                                        std::optional<std::int64_t> project_id, bool temporary);

}  // namespace vorlen::chat
