// Tool calls without results, wherever they stand in a chat.
//
// Both model APIs refuse a history in which a reply's tool call is not
// answered, in the messages that follow it before the model's next reply, by
// a result for its id; they refuse a result for a call that reply did not
// make as well. A chat keeps that shape while its turns run, but a turn cut
// off by a stop, a crash or a load can leave calls open, and a message
// stored after them (the person's next one) puts the open call in the middle
// of the chat, where a closing that looks only at the last message never
// finds it. So the closings read the whole chat for open calls and store
// each reply's missing results right after it, and the request builder
// gives the model a valid history whatever the stored chat holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/records.h"
#include "core/db/sqlite.h"
#include "core/providers/blocks.h"
#include "core/providers/providers.h"

namespace vorlen::agents {

// A reply of a chat whose calls are not all answered: its place in the chat
// and its calls without a result, in their order. The calls point into the
// chat they were read from.
struct OpenReply {
  std::size_t at = 0;
  std::vector<const Block::ToolUse*> calls;
};

// The replies of `chat` (oldest first, as stored) with calls that no result
// answers before the next reply the model reads. Messages without blocks
// (notes, replies stopped while they streamed) are passed over, as the
// model never reads them; an answer kept as its text alone is a reply
// without calls.
std::vector<OpenReply> open_replies(const std::vector<db::Message>& chat);

// The error result that answers `use` when it has no result of its own,
// holding `note`; an ask's or a send's names the agent it went to.
Block::ToolResult unfinished_result(const Block::ToolUse& use, std::string_view note);

// The chat as the model is sent it: messages without blocks left out (but an
// answer kept as its text alone goes as one text block of the agent), each
// call left without a result answered right after its reply as interrupted,
// and results that answer no call of the reply before them left out, so the
// request is never refused for its history. A chat with nothing open goes
// as it is.
std::vector<providers::ProviderMessage> model_history(const std::vector<db::Message>& chat);

// Stores a message right after message `after` of its session: the
// session's later messages each move up one place, in their order (their
// ids change, and what refers to them moves with them: earnings shown after
// them, results kept for their calls), and the new message takes the place
// of the first of them. Without later messages it is stored at the end, as
// `insert_message` does. The stored message, and whether messages moved.
// The caller holds the database lock and a transaction or savepoint.
struct InsertedAfter {
  db::Message message;
  bool moved = false;
};
Result<InsertedAfter> insert_message_after(db::Connection& c, const db::Message& after,
                                           std::string_view role, std::string_view kind,
                                           std::string_view text, const std::vector<Block>& blocks);

// Moves message `id` of `session` to the end of the chat: it takes a new id
// past every other message, and what refers to it moves with it. Its new
// id. The caller holds the database lock and a transaction or savepoint.
Result<std::int64_t> move_message_to_end(db::Connection& c, std::int64_t session, std::int64_t id);

}  // namespace vorlen::agents
