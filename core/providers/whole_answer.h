// Reading a whole (not streamed) model answer within the bounds a streamed
// one meets.
//
// A body of 16 MB can hold a hundred thousand small tool calls, each of
// which costs far more memory once parsed than the text it came in; read
// whole and then counted, such a body takes hundreds of megabytes before
// the count says no. So the body's JSON is built here value by value, and
// the reply's tool calls, its text and each call's input are counted as
// they are built, at the places the client reads them: past a bound the
// building stops at once, holding no more than the bound's worth. Error
// bodies are read the same way, so no body of any status is built past the
// bounds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/providers/reply_limits.h"

namespace vorlen::providers {

// Where a body's reply sits. A Messages API message: its "content" items,
// the "text" and "thinking" of each, and the items of type "tool_use" with
// their "input" (items past the highest index a stream may start are left
// out, as a stream leaves them out; a tool call among them still counts). A chat completion: its
// first choice's "message", with its "content" text and its "tool_calls", each a tool call whatever
// its form, with the "name" and "arguments" of its "function".
enum class AnswerKind { messages, chat_completion };

struct WholeAnswer {
  // The body as `parse_model_json` reads it; null when it is not JSON, or
  // when it passed a bound.
  Json body;
  // The failure text of the bound the body passed, if it passed one.
  std::optional<std::string> too_long;
};

WholeAnswer read_whole_answer(std::string_view text, AnswerKind kind, const ReplyLimits& limits);

}  // namespace vorlen::providers
