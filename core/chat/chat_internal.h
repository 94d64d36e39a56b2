// What the chat's files share among themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::chat {

// kTurnRunning while a turn of the agent runs.
Status refuse_while_running(CoreState& state, std::int64_t agent_id);

// Hands the text to the agent's inbox as a new message of the human (no
// reply channel, task, chain, read mark or model; the current stop epoch),
// once `rewrite` changed the chat of `session_id` for it, in one
// transaction with the provider's session of that chat forgotten. "that
// cottage is empty" when the agent has no worker to take it; then, or when
// the store refuses, the chat is as it was and nothing is kept. Refused
// with kHeldWaits while work of the agent is held back: its copy in the chat
// and its row would otherwise run the message a second time.
Status send_again(CoreState& state, std::int64_t agent_id, std::int64_t session_id,
                  std::string text, const std::function<Status(db::Connection&)>& rewrite);

}  // namespace vorlen::chat
