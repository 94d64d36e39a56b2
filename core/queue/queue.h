// The human's message queue: messages lined up for the agents, delivered one
// at a time, each only when the one before it has been answered or given up
// on, with the agent's answer kept beside it.
//
// The store is the table `queue`. An item moves only forward: "waiting" to
// "running" (the runner takes it), "running" to "done" or "failed" (the
// runner records the outcome), "waiting" to "cancelled" (the human cancels
// it). Only a waiting item can be changed or cancelled. Positions are floats
// and never renumbered: new items go after the largest position of the whole
// table, one apart; a moved item takes the midpoint between two positions or
// the place after the largest.
//
// The runner (`run_queue`) is one task at a time, kept to one by the core
// state's queue-running flag. It takes the waiting item with the smallest
// position (read and marked "running" in one hold of the database lock; an
// item it cannot mark is not handed over and waits for the queue's next
// start), hands it to its agent's inbox as a message from the human with a
// reply channel, waits for the reply (at most `kReplyWait`), records the
// outcome and announces `roads` after each change. It runs on a thread of its
// own and never holds the database lock while it waits.
//
// The operations take the database lock for their statements and release it
// before anything else; `edit_queued_message` holds it across all of its
// statements, so the runner cannot take the item between check and change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite.h"
#include "core/rpc/views.h"
#include "core/rpc/work_services.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::queue {

using rpc::QueueItem;
using rpc::QueueMove;
using NewItem = rpc::QueueNewItem;

// How long the runner waits for an item's reply before it moves on.
inline constexpr std::chrono::seconds kReplyWait{1800};

// The answers of items that failed without a reply of the agent's.
inline constexpr std::string_view kDropped = "the agent dropped it";
inline constexpr std::string_view kTookTooLong = "it took too long; the queue moved on";

// The refusals of the operations.
inline constexpr std::string_view kNotChangeable =
    "only a message that hasn't started can be changed";
inline constexpr std::string_view kNotCancellable =
    "only a message that hasn't started can be cancelled";
inline constexpr std::string_view kEmptyText = "a queued message can't be empty";
inline constexpr std::string_view kBeforeNotWaiting = "that message isn't waiting";

// Queues the items in request order, all in one transaction: a failure
// queues none of them. A blank item (after trimming) gets no row and no id;
// an item without an agent goes to the Mayor of the settlement shown now,
// which must exist even when every item names its agent. An item with a key
// queued before (kept 30 days) for the same agent and text is not queued
// again: its id is the earlier item's; the key with another agent or text
// fails the whole request (db::kKeyReused). A blank item is skipped before
// its key is looked at. Starts the runner, also when nothing was queued.
Result<std::vector<std::int64_t>> enqueue_messages(const std::shared_ptr<CoreState>& state,
                                                   const std::vector<NewItem>& items);
// A waiting item's new text (trimmed, not empty) and then its move. A text
// change stays when the move is refused.
Status edit_queued_message(CoreState& state, std::int64_t id,
                           const std::optional<std::string>& text, QueueMove move);
Status cancel_queued_message(CoreState& state, std::int64_t id);
// Every waiting and running item, and the 10 finished ones with the highest
// ids; the finished ones first, each group in position order.
Result<std::vector<QueueItem>> list_queue(CoreState& state);

// Starts the runner unless one exists. With no thread to run it on, the flag
// is cleared again and nothing runs.
void ensure_queue_runner(const std::shared_ptr<CoreState>& state);
// The runner's body; ends when nothing waits.
void run_queue(std::shared_ptr<CoreState> state);

// At start and when a save is loaded, before any worker: items left
// "running" (by an earlier run, or in the save) can never get their reply.
// One whose message its agent stored ends "failed" with `kDropped`; one its
// agent never stored waits again. How many failed. The caller holds the
// database lock.
Result<std::int64_t> fail_dropped_items(db::Connection& c);

// A running item whose agent's worker stopped (the program's end, a save's
// load) before it answered: when the agent is still there and never stored
// its message, the item waits again and true is answered. The caller holds
// the database lock.
Result<bool> wait_again_unless_stored(db::Connection& c, std::int64_t id);

// Registers the operations with the dispatcher (`set_queue_services`).
void install_queue_services();

// ---- For tests ----

// The runner's wait for a reply; `kReplyWait` unless set (zero restores it).
void set_reply_wait(std::chrono::steady_clock::duration wait);
// Runs in the runner after a read found nothing waiting, before the runner
// lets go of the flag; empty removes it.
void set_runner_ending_hook(std::function<void()> hook);

}  // namespace vorlen::queue
