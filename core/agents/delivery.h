// Handing messages to an agent's inbox when the sender must know whether it
// arrived, and the marks of held messages that are already in the chat.
//
// A message kept back while the allowance was spent is stored in the agent's
// chat at once (with the pause notice). When it is handed over again, its
// hand-over leaves a mark here, so that the turn that takes it does not store
// it a second time; the worker consumes the mark when it takes the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/state/inbox.h"
#include "core/state/state.h"

namespace vorlen::agents {

// Hands the message to the agent's inbox. Gives it back when the agent has
// no slot or its worker has ended; a reply channel is then left unanswered,
// for the caller to decide.
std::optional<InboxMessage> try_deliver(CoreState& state, std::int64_t agent_id, InboxMessage msg);

// Notes that a message handed to the agent is already in its chat.
void mark_held(CoreState& state, std::int64_t agent_id, const InboxMessage& msg);
// Takes back a mark made for a hand-over that failed.
void unmark_held(CoreState& state, std::int64_t agent_id, const InboxMessage& msg);
// Consumes the oldest mark of the agent when it matches the message taken
// from the inbox; true when the message is already in the chat.
bool take_held_mark(CoreState& state, std::int64_t agent_id, const InboxMessage& msg);

}  // namespace vorlen::agents
