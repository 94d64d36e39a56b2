// Sessions, messages and earnings: an agent's chats as stored.
//
// Each agent has at most one open session (the newest counts should there be
// several); ending the sessions closes it, drops sessions that never held a
// message, and clears away the conversations and attachment files that were
// tied to dropped sessions. Ids come back once their row is gone, so nothing
// is kept under a session's id apart from its row: the store's triggers take
// what it names (key-value entries, earnings, alternatives) with it.
// Operations of several statements rely on the caller holding the database
// lock across them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/goods.h"
#include "core/db/made_files.h"
#include "core/db/records.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// A messages row read by column name. Blocks that are not a JSON array read
// as no blocks; other columns of the wrong type fail.
Result<Message> message_from_row(const Row& row);

// The agent's newest open session, opened now when it has none; fails with
// "there's no agent with id N" for an agent that does not exist.
Result<std::int64_t> current_session(Connection& c, std::int64_t agent_id);
// A new session of the agent's under the next id; `ended` makes it a closed
// one, which leaves the agent's open session the one open.
Result<std::int64_t> new_session(Connection& c, std::int64_t agent_id, bool ended);
// The highest session id ever given is kept with the village, so an id is
// never given twice: what a closed chat's work still stores under its
// session finds that session gone, never a later chat.
//
// The agent's newest open session, or none; opens nothing.
Result<std::optional<std::int64_t>> open_session(Connection& c, std::int64_t agent_id);

// What work for a chat that closed and took its session (a temporary
// chat) finds when it stores: its store goes nowhere, quietly.
struct ChatGone {};
inline constexpr std::string_view kChatGone = "the chat this work was for has closed";
// Fine while the session's row is there (an ordinary chat's ended session
// still takes what its turn answers); else the ChatGone error. Checked under
// the lock of the store it guards.
Status session_still_there(Connection& c, std::int64_t session_id);
// Whether `e` (or a cause of it) is that error.
bool chat_gone(const Error& e);
// Sets a key-value entry named by the session (its prompt size, system
// prompt, tool set, a coding-agent program's session) while the session is
// there; the ChatGone error otherwise.
Status set_session_entry(Connection& c, std::int64_t session_id, std::string_view key,
                         std::string_view value);

// The chat a message waiting for the agent `?1` was sent into, as SQL: the
// agent's open session when it has one (NULL otherwise; a `say` opens one
// first, so only other senders' messages name none). Kept with a waiting
// message (`pending_says`, `paused_work`) so that a temporary chat that
// closes takes what waits for it along; NULL, as in rows kept before, ties
// it to no chat.
inline constexpr std::string_view kChatOfAgent =
    "(SELECT max(id) FROM sessions WHERE agent_id=?1 AND ended_at IS NULL)";

// The sessions of the chat `session_id` belongs to, oldest first: a
// temporary chat that grew past its size keeps its earlier sessions while it
// is open; any other chat is its one session.
Result<std::vector<std::int64_t>> chat_sessions(Connection& c, std::int64_t session_id);

// An ordinary chat that only grew past its size goes on in a new session:
// the ended session is linked to the one it went on in (kept only while
// both are there), so that a message written in it counts as written in
// the chat it carried on into.
Status link_carried_session(Connection& c, std::int64_t session_id, std::int64_t into_session);
// The last of the agent's sessions `session_id` carried on into, following
// the links at most kMaxCarriedSteps steps (each to a later session of the
// same agent, so a damaged file cannot make them go round); `session_id`
// itself when it carried on into none.
inline constexpr std::int64_t kMaxCarriedSteps = 1000;
Result<std::int64_t> carried_on_session(Connection& c, std::int64_t agent_id,
                                        std::int64_t session_id);

// Whether `session_id` is a session of the agent's current chat (its open
// session, an earlier session of the same temporary chat, or a session of
// an ordinary chat that only grew past its size and went on into the
// current one); false when the agent has no open session.
Result<bool> is_current_chat(Connection& c, std::int64_t agent_id, std::int64_t session_id);
// Whether the session belongs to a temporary chat still open (its current
// or an earlier session). A session that went, and an ordinary chat's, is
// not: a temporary chat that closes takes its sessions along.
Result<bool> session_is_temporary(Connection& c, std::int64_t session_id);
// The ordinary chat behind the open temporary chat `session_id`: the
// agent's newest session, other than that one, that is an ordinary chat's.
// That is the chat the temporary one opened after, or the one made for work
// while it is open when there was none (work::ordinary_chat_behind); none
// when there is neither.
Result<std::optional<std::int64_t>> ordinary_session_behind(Connection& c, std::int64_t agent_id,
                                                            std::int64_t session_id);

// How a chat ends, for the one place that ends chats (chat::end_chat).
struct ChatEnding {
  // A turn's start found the chat past its size: the agent's next chat
  // carries this one on (a temporary chat stays temporary).
  bool carries_on = false;
  // Texts of messages on their way to the agent that no store keeps (the
  // starting turn's own): the files they name go with them.
  std::vector<std::string> waiting;
  // The chat that opens in the same step (`new_chat`), so that nothing said
  // or run between the end and the start lands in a chat of the wrong kind.
  struct Opens {
    bool temporary = false;
    std::optional<std::int64_t> project_id;
  };
  std::optional<Opens> opens;
};

// The plain end, for a build without the chat: closes the agent's open
// session and deletes its sessions without messages; the conversations left
// without a session go too, with their attachment rows and files, all in one
// transaction. Only files inside `attachments_dir` (the data folder's
// "attachments") are removed, and only after their rows are gone, so no row
// is left pointing at a missing file; a file that cannot be removed stays.
// What a session's id named goes with its row (the store's triggers).
Status end_sessions(Connection& c, std::int64_t agent_id,
                    const std::filesystem::path& attachments_dir);

// The steps of an end, for callers that hold their own transaction: closes
// the agent's open sessions and deletes those without messages, but for a
// session a person's waiting message was sent into: it names the chat the
// message belongs to, and its conversation keeps the message's files, until
// the message runs ...
Status close_sessions(Connection& c, std::int64_t agent_id);
// ... then deletes the agent's conversations left without a session with
// their attachment rows, and gives the stored paths of the files to remove
// once the transaction is kept.
Result<std::vector<AttachmentFileRow>> drop_orphan_conversations(Connection& c,
                                                                 std::int64_t agent_id);
// Removes the files (and a picture's copy) of attachment rows that are gone;
// only files inside `attachments_dir`, and never a folder.
void remove_attachment_files(const std::filesystem::path& attachments_dir,
                             const std::vector<AttachmentFileRow>& paths);

// A chat's end notes the files it let go of in its own transaction, and the
// note goes once they are removed: a stop between the two leaves no file of
// a closed chat for good, as the next start finishes the removal
// (`finish_chat_ends`). With `scrub` (a temporary chat closed) the finish
// also merges the messages' search indexes, which otherwise keep the words
// of deleted rows in the database file, and folds the write-ahead log in,
// so that no byte of the chat stays in the data folder. Notes add up
// within one transaction (a merge ends two chats).
Status note_chat_end(Connection& c, const std::vector<AttachmentFileRow>& gone, bool scrub);
// Removes the noted files (only those a row of their village made), scrubs
// when asked, and lets go of the note; best effort, never failing: what
// could not be done is tried again at the next start.
void finish_chat_ends(Connection& c, const std::filesystem::path& root);

// Whether a stored path lies in the folder of the conversation: the file
// was uploaded into that chat, rather than carried into it from another.
bool uploaded_into(std::string_view stored, std::int64_t conversation_id);
// The stored paths of the files uploaded into open temporary chats.
Result<std::vector<AttachmentFileRow>> temporary_chat_files(Connection& c);
// Removes the files at these stored paths that no attachment row of this
// village names (a village loaded in place of the one whose rows they were).
Status remove_unnamed_attachment_files(Connection& c, const std::filesystem::path& root,
                                       const std::vector<AttachmentFileRow>& paths);

// Deletes every chat of the agent: its messages, sessions, conversations and
// their attachment rows; the stored paths of the files to remove once the
// transaction is kept.
Result<std::vector<AttachmentFileRow>> delete_agent_chats(Connection& c, std::int64_t agent_id);

// An attachment's file is kept under the data folder as
// "attachments/<chat>/<file>", and its row keeps that path relative to the
// data folder, so that a village brought to another folder (a restore on a
// new computer, a moved data folder) still finds its files. Rows written
// before kept the whole path; they are found the same way, by their last
// three steps. Anything else names no file of ours: empty.
std::filesystem::path attachment_file_path(const std::filesystem::path& root,
                                           std::string_view stored);

// An upload is written beside its chat's files under a temporary name,
// ".upload-<tag>.part" (its picture's copy for the model with ".model.jpg"
// after it), and takes its own name "<id>-<tag>-<name>" only once its row
// is kept.
inline constexpr std::string_view kUploadTempPrefix = ".upload-";
inline constexpr std::string_view kUploadTempSuffix = ".part";

// At start, before anything can upload: an upload whose row was kept before
// a stop but whose file was not yet renamed is put in place; every other
// temporary file of an upload goes. Files that no row of this village names
// are left alone: a save's village may name them.
Status finish_interrupted_uploads(Connection& c, const std::filesystem::path& root);

// Stores one message stamped now and returns it with its new id.
Result<Message> insert_message(Connection& c, std::int64_t session_id, std::int64_t agent_id,
                               std::string_view role, std::string_view kind,
                               const std::optional<std::string>& peer, std::string_view text,
                               const std::vector<Block>& blocks);

// The session's messages, oldest first.
Result<std::vector<Message>> session_messages(Connection& c, std::int64_t session_id);
// The newest `most` of them (of those before message `before`, when given),
// oldest first.
Result<std::vector<Message>> newest_session_messages(Connection& c, std::int64_t session_id,
                                                     std::int64_t most,
                                                     std::optional<std::int64_t> before = {});

// The same across the sessions of one chat (chat_sessions).
Result<std::vector<Message>> newest_chat_messages(Connection& c,
                                                  const std::vector<std::int64_t>& sessions,
                                                  std::int64_t most,
                                                  std::optional<std::int64_t> before = {});

// The agent's ended sessions (an open temporary chat's earlier ones are part
// of it, not past chats), newest first, at most 200; with a query (after
// trimming) only those with a message whose text or blocks are LIKE
// "%query%" (the query's own % and _ act as wildcards).
Result<std::vector<SessionSummary>> past_sessions(Connection& c, std::int64_t agent_id,
                                                  std::string_view query);

// Records goods earned after the newest message of the agent's current
// session. None when the goods are empty or the session holds no message.
Result<std::optional<std::pair<std::int64_t, ChatItem>>> record_earnings(Connection& c,
                                                                         std::int64_t agent_id,
                                                                         const Goods& goods);

// The session's earnings in the order recorded; unreadable rows are left out.
Result<std::vector<Earning>> session_earnings(Connection& c, std::int64_t session_id);

// The text itself when it has at most `n` characters, else its first `n`
// followed by " …".
std::string clip_title(std::string_view text, std::size_t n);

}  // namespace vorlen::db
