// Chat items: what the interface shows of a stored message.
//
// A message holds whatever a model exchange produced; the chat shows one
// short entry per thing worth showing, each with an id ("<message id>:<n>")
// that stays the same however often the message is converted. The whole-
// message kinds ("human", "system", "from", "interrupted", and the agent's
// "stopped") give one item numbered 0, and so does an answer kept as its text
// alone (see `is_text_only_answer`); every other message gives one item per
// block that makes one, numbered by the block's index. Neither function
// fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/db/records.h"

namespace vorlen::agents {

// The message's chat items, in block order.
std::vector<db::ChatItem> chat_items_of(const db::Message& message);

// Whether an agent's message is an answer kept as its text alone, with no
// blocks: a coding-agent program runs the turn's tool loop itself and hands
// back only its answer, which is stored so (by this build and by earlier
// ones). Such an answer is what the agent said like any other: the chat shows
// it as one "text" item numbered 0, and a model that takes the chat over
// reads it as the agent's turn. A text that is blank makes neither.
bool is_text_only_answer(const db::Message& message);

// The one-line summary of a tool call that the chat and the activity line
// show; never cut here.
std::string describe_tool_call(std::string_view name, const Json& input);

// The kind of an agent's message that keeps what it had written of a reply
// when its model call was stopped or failed, and of the item that shows it.
// Such a message has no blocks: the model never reads it back.
inline constexpr std::string_view kStoppedKind = "stopped";

// The kind of the message that closes a turn cut off by the program's stop
// or crash: its text is one note for the person (an item of kind "system"),
// its blocks the results of the calls that turn left open.
inline constexpr std::string_view kInterruptedKind = "interrupted";

// A tool result is shown cut to this many characters.
inline constexpr std::size_t kResultChars = 600;

}  // namespace vorlen::agents
