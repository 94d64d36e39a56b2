// Sessions, messages and earnings: an agent's chats as stored.
//
// Each agent has at most one open session (the newest counts should there be
// several); ending the sessions closes it, drops sessions that never held a
// message, and clears away the conversations and attachment files that were
// tied to dropped sessions. Operations of several statements rely on the
// caller holding the database lock across them.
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
#include "core/db/records.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

// A messages row read by column name. Blocks that are not a JSON array read
// as no blocks; other columns of the wrong type fail.
Result<Message> message_from_row(const Row& row);

// The agent's newest open session, opened now when it has none; fails with
// "there's no agent with id N" for an agent that does not exist.
Result<std::int64_t> current_session(Connection& c, std::int64_t agent_id);
// The agent's newest open session, or none; opens nothing.
Result<std::optional<std::int64_t>> open_session(Connection& c, std::int64_t agent_id);

// Closes the agent's open session and deletes its sessions without messages;
// the conversations left without a session go too, with their attachment
// rows and files. Only files inside `attachments_dir` (the data folder's
// "attachments") are removed, and only after their rows are gone, so no row
// is left pointing at a missing file; a file that cannot be removed stays.
Status end_sessions(Connection& c, std::int64_t agent_id,
                    const std::filesystem::path& attachments_dir);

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

// The agent's ended sessions, newest first, at most 200; with a query (after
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
