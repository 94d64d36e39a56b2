// The human's messages that `say` has answered and no worker has taken yet.
//
// `say` answers before the agent runs, so the message must outlive the
// program until its turn stores it in the conversation: it is written here
// before the answer, and the row goes in the same transaction that stores
// the message in the chat (or keeps it while the allowance is spent), or
// when the worker drops the message on purpose. Rows still here at start
// are handed over again, oldest first. Ids are never reused (AUTOINCREMENT),
// so a row removed twice can never take a later message with it.
//
// This is not the human's message queue: nobody sees these rows; they only
// carry messages across a stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen::db {

struct PendingSay {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string text;  // attachments already written in
  std::string created_at;
};

// Keeps a message for the agent; the row's id.
Result<std::int64_t> insert_pending_say(Connection& c, std::int64_t agent_id,
                                        std::string_view text);
// Every kept message, oldest first.
Result<std::vector<PendingSay>> pending_says(Connection& c);
// The agent's oldest kept message after `after` (an id), and no later than
// `through` when one is given; none when there is no such message.
Result<std::optional<PendingSay>> next_pending_say(Connection& c, std::int64_t agent_id,
                                                   std::int64_t after,
                                                   std::optional<std::int64_t> through);
// Removes one row; a row already gone is no failure.
Status delete_pending_say(Connection& c, std::int64_t id);
// Removes every row (STOP ALL, loading a saved village).
Status delete_all_pending_says(Connection& c);

}  // namespace vorlen::db
