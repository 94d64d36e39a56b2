// The human's messages between `say` and their turn, and an agent's one-way
// messages between `send` and their turn.
//
// `say` and `send` answer as soon as the message is handed over, long before
// the turn stores it in the conversation. So that an answered message
// survives a stop or a crash meanwhile, it is first kept in the store
// (core/db/pending_says.h): the turn removes the row in the same transaction
// that stores the message in the chat (or keeps it while the allowance is
// spent), the worker removes it when it drops the message on purpose (a
// STOP ALL came after it, the cottage is not placed), and a turn that failed
// before storing it removes it in the transaction that stores the fault
// petition carrying its text. Never before: a row let go while its text is
// stored nowhere would be an answered message lost.
//
// The store, not the inbox, is where a kept message waits. The inbox takes
// a copy only while it holds fewer than `kQueuedSays` messages; beyond
// that, and until the worker has caught up, a message is kept in the store
// alone, so that a human (or a program) saying faster than the agent works
// fills the database, never the memory. A worker takes the kept messages of
// its agent from the store, in their order: when a copy comes out of the
// inbox, every kept message up to it (the copy's own row included); when the
// inbox is empty, the newer ones. So a new worker (at start, or one that
// replaced another) finds what an earlier run or an earlier worker left, and
// a copy whose message was taken already is passed over.
//
// STOP ALL removes every kept message: what it refuses must not come back at
// the next start. The intake lock makes a `say` (stop epoch, row,
// hand-over) and STOP ALL (epoch, removal) whole to each other, so a message
// is either from before the stop, refused and removed, or from after it, and
// kept. When the store refuses the removal (a village a failed load could
// not open again, a full disk), the messages kept up to then stay owed:
// a note in the data folder (`kStoppedSaysNote`) names them for the runs
// after this one, they are removed before any worker starts again, and a
// worker that meets one meanwhile refuses it as stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/state/inbox.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

// The most messages an agent's inbox holds before a said message is kept in
// the store alone.
inline constexpr std::size_t kQueuedSays = 32;

// Held by `say`'s hand-over, by STOP ALL's raise of the epoch and removal of
// the kept messages, and by a worker reading what is kept. Taken before the
// database lock, never inside it.
std::mutex& intake_lock();

// Keeps the human's message, runs `before` (the steps that must succeed
// before delivery: counting a prompt, lifting a stop), then hands it to the
// agent's inbox, or leaves it to wait in the store. When `before` fails, or
// the agent has no working inbox ("that cottage is empty"), the row is
// removed again and the failure returned: nothing was delivered.
Status hand_over_said(CoreState& state, std::int64_t agent_id, std::string text,
                      const std::function<Status()>& before);

// What the sender's call is answered with once its message is kept.
struct SentAnswer {
  std::string content;  // "Delivered to @<slug>."
  std::optional<std::string> peer;
};

// The same for a message sent with a key (routing.h): the key is kept in
// the transaction that keeps the message, with `digest` (what the request
// asked for, db::request_digest), so a message kept has its key and a key
// kept has its message, however a stop falls. A key kept before answers the
// agent it went to, and nothing is kept, run or delivered; nullopt when the
// message was handed over now. A key kept for another digest is refused
// (db::kKeyReused). A failure lets go of both.
//
// The row names the chat the message belongs to: the agent's current one,
// opened now when it has none, under the lock that keeps the row, so no
// chat's end or start falls between the two. With `chat` (a session of the
// chat the page wrote it in) it is kept only while that chat is the
// agent's current one, else refused with kChatEnded (routing.h).
Result<std::optional<std::int64_t>> hand_over_said_once(CoreState& state, std::int64_t agent_id,
                                                        std::string text, std::string_view key,
                                                        std::string_view digest,
                                                        std::optional<std::int64_t> chat,
                                                        const std::function<Status()>& before);

// The agent a message with `key` went to, or nullopt when none did; refused
// when the key was kept for another digest.
Result<std::optional<std::int64_t>> said_with_key(CoreState& state, std::string_view key,
                                                  std::string_view digest);

// Whether the message of `key` was kept for a temporary chat that has
// closed since, and so went with it.
Result<bool> said_into_closed_chat(CoreState& state, std::string_view key);

// Keeps an agent's one-way message (one without a reply channel) and hands
// it to the other agent's inbox, or leaves it to wait in the store. False
// when the agent has no working inbox: the message is not kept then. A
// message from before the latest STOP ALL is not kept either; the worker
// refuses it. A store failure is returned and nothing was delivered. When
// the sender runs a tool call of a turn (call_results.h), `answer` is kept
// as that call's result in the transaction that keeps the message, so that
// a stop at any later point still tells the sender it went.
Result<bool> hand_over_sent(CoreState& state, std::int64_t agent_id, InboxMessage msg,
                            const SentAnswer& answer = {});

// Removes the message's row, if it has one, and forgets it. A failure is
// told on standard error; the row then comes back at the next start.
void settle_pending_say(CoreState& state, InboxMessage& msg);

// One worker's way through its agent's kept messages: the newest it has
// taken, so that none is taken twice.
class KeptSays {
 public:
  KeptSays(CoreState& state, std::int64_t agent_id) : state_(state), agent_id_(agent_id) {}

  // The oldest kept message not yet taken, no later than `through` (an id)
  // when given. Without `through` and with nothing left, the agent's
  // messages go to its inbox again from now on.
  std::optional<InboxMessage> next(std::optional<std::int64_t> through = std::nullopt);
  // Whether a message from the inbox is to run: any message but a copy of a
  // kept one already taken. (A copy whose row is gone before anyone took it,
  // after STOP ALL, runs, to be refused as stopped.)
  bool take(const InboxMessage& msg);

 private:
  CoreState& state_;
  std::int64_t agent_id_;
  std::int64_t taken_ = 0;
};

// Hands the agent's kept messages to its inbox again (a copy of each, as
// far as the inbox has room; the worker takes the rest from the store):
// after a temporary chat closed, for the ordinary chat's messages that
// waited while it was open and were kept again under new ids.
void hand_over_kept_says(CoreState& state, std::int64_t agent_id);

// Hands one kept message (the row `row` of the agent's) to its inbox, as a
// `send` does: a message kept by a step of its own that settled something
// else with it (a petition's answer). Nothing when the row is gone (taken
// already) or the agent has no working inbox (the row then waits for the
// next start).
void hand_over_kept_say(CoreState& state, std::int64_t agent_id, std::int64_t row);

// At start, once the workers run: removes the kept messages of agents
// without a worker (removed since); the workers take the others.
Status drop_unreachable_says(CoreState& state);

// The note in the data folder of a STOP ALL whose removal of the kept
// messages failed: the newest id it owes, or nothing for every message kept
// when the village opens again.
inline constexpr std::string_view kStoppedSaysNote = ".kept-says-stopped";

// STOP ALL's part, under the intake lock: runs `raise` (the stop epoch
// rises) and removes every kept message, and with them the kept results of
// the sends that kept them (call_results.h). When the store refuses, the
// messages stay owed (see above); fails only when even the note could not
// be written, so that they could run after the program's next start.
Status try_stop_intake(CoreState& state, const std::function<void()>& raise);
// The same, with that failure told on standard error.
void stop_intake(CoreState& state, const std::function<void()>& raise);

// For a loaded village, whose kept messages are the person's and run in
// their chats: what a STOP ALL still owes named the rows of the village it
// replaced, and is let go, so that none of the loaded rows is taken for one.
void forget_owed_stops(CoreState& state);

// Before workers take kept messages (at start, after a load, when a village
// opens again): removes what a STOP ALL still owes, from this run or from
// the note of an earlier one, and tells the person "stopped by the human"
// for each of their messages. When the store refuses again, the messages
// stay owed and the workers refuse them.
void settle_stopped_says(CoreState& state);

}  // namespace vorlen::agents
