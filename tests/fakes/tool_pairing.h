// The rule both model APIs hold a request's history to: every tool call of
// the model's reply is answered, in the very next message, by a result for
// its id. The Anthropic Messages API answers 400 invalid_request_error
// ("`tool_use` ids were found without `tool_result` blocks immediately
// after"); OpenAI's chat completions answer 400 when an assistant message
// with `tool_calls` is not followed by a tool message for each id.
//
// A stand-in that should refuse such a history as the services do asks
// these first and answers with what they give.
#pragma once

#include <optional>

#include "tests/fakes/fake_server.h"

namespace vorlen::fakes {

// The Anthropic refusal for a request to POST /v1/messages whose history
// leaves a tool_use unanswered; none when every call has its result.
std::optional<FakeResponse> anthropic_unanswered_tool_use(const FakeRequest& request);
// The OpenAI refusal for a request to POST /v1/chat/completions whose
// history leaves a tool call unanswered; none when every call has its result.
std::optional<FakeResponse> openai_unanswered_tool_call(const FakeRequest& request);

}  // namespace vorlen::fakes
