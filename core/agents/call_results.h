// The results of a reply's tool calls, kept one by one as each is known.
//
// A reply's calls are answered in the chat by one message, once the last of
// them has run. A stop or a crash in between would leave the calls already
// done without their results, and the closing of the chat would call them
// all unfinished: a `send` that went out would be reported as interrupted,
// and the model would likely send it again. So each result is kept in the
// key-value table as soon as it is known, under
// "call_result:<reply's message id>:<tool_use id>", and whoever answers the
// open calls (the turn's own results message, the worker's note after a
// stop, the start after a crash) answers with it and lets it go in the same
// transaction.
//
// A `send` keeps its result in the transaction that keeps its message for
// delivery (core/agents/pending.h), so no stop can fall between the message
// going out and its "Delivered" being known. While that message still waits
// for its agent, the result names the kept row: STOP ALL, which refuses every
// waiting message, lets those results go with it, and the stopped call is
// answered as stopped.
//
// An `ask` is answered by another agent's turn: the answer is kept as the
// asker's result in the transaction that stores the answering reply
// (`InboxMessage::asker_call`), so once the answer exists a stop before the
// asker's tool returns still gives the asker the answer.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite.h"
#include "core/providers/blocks.h"
#include "core/state/inbox.h"

namespace vorlen::agents {

// A tool call in progress: the reply that holds it and the call itself.
using RunningCall = ToolCallRef;

// Makes `call` the call this thread runs, for the scope's life, so that a
// tool whose action and result are one (a `send`) can keep its result with
// the action. The turn engine runs each call on a thread of its own.
class RunningCallScope {
 public:
  explicit RunningCallScope(RunningCall call);
  ~RunningCallScope();
  RunningCallScope(const RunningCallScope&) = delete;
  RunningCallScope& operator=(const RunningCallScope&) = delete;

 private:
  const RunningCall* outer_;
  RunningCall call_;
};

// The call this thread runs, or null.
const RunningCall* running_call();

// Keeps the result of `call`. With `pending_say`, the row of the message
// the call kept for delivery, it replaces any result kept before; without,
// a result kept before stays. Nothing is kept once the reply is no longer
// its session's last message (its calls were answered already), nor once it
// is gone (its chat closed, and its id may come back). The caller
// holds the database lock.
Status keep_call_result(db::Connection& c, const RunningCall& call, const Block::ToolResult& result,
                        std::optional<std::int64_t> pending_say = std::nullopt);

// The results kept for the calls of the reply `reply`, by tool_use id. A
// kept value that can't be read is passed over (that call is then answered
// as unfinished). The caller holds the database lock.
Result<std::map<std::string, Block::ToolResult>> kept_call_results(db::Connection& c,
                                                                   std::int64_t reply);
// Lets the reply's kept results go. The caller holds the database lock.
Status drop_kept_call_results(db::Connection& c, std::int64_t reply);
// Moves the reply's kept results to the reply's new id `to` (a message moved
// within its chat). The caller holds the database lock.
Status move_kept_call_results(db::Connection& c, std::int64_t from, std::int64_t to);
// Lets go the results of sends whose messages still wait for their agent
// (those with ids up to `through`): STOP ALL, in the transaction that
// removes those messages.
Status drop_results_of_waiting_sends(
    db::Connection& c, std::int64_t through = std::numeric_limits<std::int64_t>::max());
// Lets go every kept result of a reply in a chat that has ended: nobody
// answers its calls any more. At start, before any turn runs.
Status drop_results_of_ended_chats(db::Connection& c);

}  // namespace vorlen::agents
