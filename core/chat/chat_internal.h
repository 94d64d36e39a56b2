// What the chat's files share among themselves.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::chat {

// kTurnRunning while a turn of the agent runs.
Status refuse_while_running(CoreState& state, std::int64_t agent_id);

// Hands the text to the agent's inbox as a new message of the human (no
// reply channel, task, chain, read mark or model; the current stop epoch).
// "that cottage is empty" when the agent has no worker to take it.
Status send_again(CoreState& state, std::int64_t agent_id, std::string text);

}  // namespace vorlen::chat
