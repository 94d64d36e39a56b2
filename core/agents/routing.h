// Routing the human's message (the operation `say`).
//
// The message goes to the agent named by a leading mention ("@ada hello",
// "@mill/ada hello"), else to the agent whose chat is open, else to the
// Mayor of the settlement shown now. Its attachments are written into it, a
// prompt to the Mayor is counted for the village, a stop made with STOP ALL
// is lifted, and the message is dropped into the agent's inbox without
// waiting; the answer reaches the interface later through chat and stream
// events. The message is kept in the store before the answer (pending.h),
// so that one answered survives a stop before its turn stores it.
//
// A message sent with a key (a page's own name for it, kept with the
// message while the page waits to reach the program) is delivered once: a
// second `say` with the same key and the same message (agent named, text,
// files), from a page sending again after its connection dropped
// mid-request, a reload or a second tab, answers the first delivery's agent
// and delivers nothing. The key sent with another message is refused ("that
// key was already used for another message"), after the checks every
// message has (an empty text). Keys are kept 30 days.
//
// A message no worker would take is never accepted silently: an agent
// without a running worker, or whose cottage is not placed, fails the
// operation with the reason, and nothing is counted or delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::agents {

// The refusal of a message written in a chat that is no longer the
// agent's: a page that kept it while the chat changed (a temporary chat
// closed, `new_chat` in another tab) must not put it into another chat.
inline constexpr std::string_view kChatEnded = "the chat this message was written in has ended";

// Whether the agent has a worker to take a message.
bool has_worker(CoreState& state, std::int64_t agent_id);

// The id of the agent the message went to. With `chat` (a session of the
// chat the message was written in) the message is kept only while that
// chat is still the receiving agent's current one, else refused with
// kChatEnded and nothing is kept; without it the message belongs to the
// agent's current chat. Either way it belongs to that chat from here on:
// it runs there or in a later chat of the same kind (pending.h).
Result<std::int64_t> route_human_message(CoreState& state, std::optional<std::int64_t> agent_id,
                                         std::string_view text,
                                         const std::vector<std::int64_t>& attachments,
                                         std::string_view key = {},
                                         std::optional<std::int64_t> chat = std::nullopt);

// The operation `say`: {"agent_id": the receiving agent}. With `check` it
// stores and delivers nothing: it answers whether the program has the
// message of `key` (the same agent named, text and files), wherever it now
// stands: {"agent_id": the agent it went to, "kept": true}, or
// {"kept": false}. So a page that lost the answer to a `say`, or was left
// while it went, learns by the key alone whether that very message arrived.
// "Kept" means stored or still to run in an ordinary chat: a message that
// went with a temporary chat that closed answers {"kept": false, "gone":
// true}, so the page lets it go too rather than send it into another chat.
// `chat` is the session of the chat the message was written in
// (route_human_message); a check ignores it.
Result<Json> say(CoreState& state, std::optional<std::int64_t> agent_id, std::string_view text,
                 const std::vector<std::int64_t>& attachments, std::string_view key = {},
                 bool check = false, std::optional<std::int64_t> chat = std::nullopt);

}  // namespace vorlen::agents
