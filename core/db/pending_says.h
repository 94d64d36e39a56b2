// Messages already answered as delivered that no worker has taken yet: the
// human's (`say`), their answers to petitions (in the system's voice, as
// "system") and another agent's one-way messages (`send`).
//
// Both senders are told "delivered" before the agent runs, so the message
// must outlive the program until its turn stores it in the conversation: it
// is written here before the answer, and the row goes in the same
// transaction that stores the message in the chat (or keeps it while the
// allowance is spent), or when the worker drops the message on purpose. Rows
// still here at start are handed over again, oldest first. Ids are never
// reused (AUTOINCREMENT), so a row removed twice can never take a later
// message with it. A question between agents is never kept: after a stop
// nobody waits for its answer.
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
  // Who sent it, in the stored text form of an origin ("human",
  // "agent:<id>:<slug>"), and what an agent's message carries with it.
  std::string origin = "human";
  std::optional<std::int64_t> task_id;
  std::string chain = "[]";  // a JSON array of agent ids, the direct sender last
  std::optional<std::string> read_mark;
  std::optional<std::string> model;
  // A "Try again" on a failed turn: the message may be in its chat already,
  // stored by the turn that failed (InboxMessage::retry).
  bool retry = false;
};

// Keeps a human's message for the agent; the row's id.
Result<std::int64_t> insert_pending_say(Connection& c, std::int64_t agent_id,
                                        std::string_view text);
// Keeps a message with everything it carries (`id` and `created_at` are
// set here); the row's id.
Result<std::int64_t> insert_pending_message(Connection& c, const PendingSay& message);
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
// Removes the rows with ids up to `through` (those kept before a STOP ALL
// that could not remove them then).
Status delete_pending_says_through(Connection& c, std::int64_t through);
// Whether anything waits to run for the agent: a kept message, or work the
// allowance held back (`paused_work`).
Result<bool> agent_has_waiting_work(Connection& c, std::int64_t agent_id);
// The id of the newest row; 0 when there is none.
Result<std::int64_t> newest_pending_say(Connection& c);

}  // namespace vorlen::db
