// Asking and sending to other agents: the limits an errand runs under.
//
// `ask` delivers a question with an answer channel and waits for the other
// agent's turn; `send` drops a one-way note. Both share the checks of the
// chain of agents an errand has passed through, so errands neither loop back
// nor nest deeper than `kMaxHops`; and an ask is refused when the agent asked
// already waits, through any errand, on the asker's own answer.
#pragma once

#include <chrono>
#include <cstddef>

namespace vorlen::tools {

// An errand passes at most this many asks or sends before the next agent in
// line is told to answer with what it has.
inline constexpr std::size_t kMaxHops = 6;
// How long an ask waits for the answer.
inline constexpr std::chrono::seconds kAskWait{900};

// The wait of every ask from now on; tests shorten it. Any thread.
void set_ask_wait_limit(std::chrono::steady_clock::duration limit);
std::chrono::steady_clock::duration ask_wait_limit();

}  // namespace vorlen::tools
