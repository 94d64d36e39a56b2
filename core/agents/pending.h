// The human's messages between `say` and their turn.
//
// `say` answers as soon as the message is in the agent's inbox, long before
// the turn stores it in the conversation. So that an answered message
// survives a stop or a crash meanwhile, it is first kept in the store
// (core/db/pending_says.h): the turn removes the row in the same transaction
// that stores the message in the chat (or keeps it while the allowance is
// spent), and the worker removes it when it drops the message on purpose (a
// STOP ALL came after it, the cottage is not placed) or the turn ended
// without storing it (a failed turn keeps the text in its fault petition).
// At start, what is still kept is handed over again, oldest first, before
// any new message can arrive.
//
// STOP ALL removes every kept message: what it refuses must not come back at
// the next start. The intake lock makes a `say` (stop epoch, row, hand-over)
// and STOP ALL (epoch, removal) whole to each other, so a message is either
// from before the stop, refused and removed, or from after it, and kept.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/base/error.h"
#include "core/state/inbox.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

// Held by `say`'s hand-over and by STOP ALL's raise of the epoch and removal
// of the kept messages. Taken before the database lock, never inside it.
std::mutex& intake_lock();

// Keeps the human's message, runs `before` (the steps that must succeed
// before delivery: counting a prompt, lifting a stop), then hands it to the
// agent's inbox. When `before` fails, or the agent has no working inbox
// ("that cottage is empty"), the row is removed again and the failure
// returned: nothing was delivered.
Status hand_over_said(CoreState& state, std::int64_t agent_id, std::string text,
                      const std::function<Status()>& before);

// Removes the message's row, if it has one, and forgets it. A failure is
// told on standard error; the row then comes back at the next start.
void settle_pending_say(CoreState& state, InboxMessage& msg);

// At start, once the workers run: hands every kept message to its agent,
// oldest first; a message for an agent without a worker is removed.
Status deliver_pending_says(CoreState& state);

// Removes every kept message (after STOP ALL's epoch rose, and for a
// loaded village, whose kept messages belong to another time).
void drop_pending_says(CoreState& state);

}  // namespace vorlen::agents
