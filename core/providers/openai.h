// The OpenAI-compatible chat-completions client, for "openai:" models and
// for a local Ollama server through its "/v1" endpoint: one POST to
// "<base>/chat/completions", the streamed reply decoded as it arrives with
// the live filter that hides "<think>" sections, and the conversion of the
// conversation into chat messages.
//
// A streamed and a whole answer give the same reply: the stream is folded
// into the body a whole answer would have been (`finish_stream`) and one
// reader (`read_chat_reply`) makes the reply from either. The client makes
// no retry. A stream counts only when it ends with its "[DONE]" marker or a
// finish reason and carries no error: an error reported inside the stream,
// or a stream cut off before its end (by the server or by a lost
// connection), fails the call instead of passing off a partial answer as the
// whole one; so does an answer that brings more than the reply bounds allow
// (reply_limits.h).
//
// Calls block the calling thread (they belong on the blocking pool) and end
// at once, with no reply, when their cancellation token fires. Nothing is
// kept between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/providers/providers.h"
#include "core/providers/reply_limits.h"
#include "core/providers/sse.h"

namespace vorlen {
class HttpClient;
}

namespace vorlen::providers {

// One model call to the server at `target.base_url` (see `openai_target`);
// an answer that brings more than `limits` allow fails it.
Result<ModelReply> openai_chat(const HttpClient& client, const OpenAiTarget& target,
                               const ModelRequest& request,
                               const CancelToken& cancel = CancelToken(),
                               const ReplyLimits& limits = {});

// ---- The request ----

// The body: "max_tokens" ("max_completion_tokens" for OpenAI's own API),
// "messages", "model", and when they apply "stream" with "stream_options",
// "temperature" and "tools".
Json build_chat_body(const OpenAiTarget& target, const ModelRequest& request);
// Whether the address is OpenAI's own API (host api.openai.com, any scheme,
// port or path), as opposed to another server that speaks its protocol.
bool is_openai_api(std::string_view base_url);
// {"function": {"description", "name", "parameters"}, "type": "function"} each.
Json to_function_tools(const std::vector<ToolSpec>& tools);
// "<base_url without trailing slashes>/chat/completions".
std::string chat_url(std::string_view base_url);

// ---- Message shaping ----

// The system message, then the conversation (picture window, neighbours of
// one role merged) as chat messages. Reads picture files; cannot fail.
Json to_chat_messages(const ModelRequest& request, bool images_ok);
// A tool_use block as a chat tool call; none for any other block.
std::optional<Json> to_tool_call(const Block& block);

// ---- Stream decoding ----

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct StreamState {
  std::string text;  // every content piece, think sections included
  std::optional<std::string> finish_reason;
  Json usage;  // null until a chunk carries a usage object
  std::map<std::uint64_t, PendingToolCall> tool_calls;
  bool in_think = false;  // for the live filter only
};

// Folds one chunk into the state; gives the text to forward live, if any.
std::optional<std::string> read_stream_chunk(StreamState& state, const Json& chunk);
// The chat-completion body a whole answer would have been.
Json finish_stream(const StreamState& state);
// A chat-completion body as a reply. Never fails.
ModelReply read_chat_reply(const Json& body);
// The text without its "<think>…</think>" sections, trimmed.
std::string strip_think(std::string_view text);

// The reading of one streamed answer: event stream in, live text out.
// It holds a bounded amount (`ReplyLimits`): a chunk that would take the
// reply past a bound is not folded in, and its text is not forwarded.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(ReplyLimits limits = {})
      : limits_(limits),
        decoder_(SseDecoder::Framing::Lines, limits.reply_bytes, limits.event_bytes) {}

  void feed(std::string_view bytes, const std::optional<StreamSender>& stream);
  // True once "[DONE]", an error chunk or a bound ended the reading.
  bool stopped() const { return done_ || error_.has_value() || too_long_.has_value(); }
  // Which bound ended the reading, as its failure text; none while within.
  const std::optional<std::string>& too_long() const { return too_long_; }
  // Whether the server said the reply is complete: "[DONE]", or a finish
  // reason (some compatible servers close the stream after it without the
  // marker). A stream that ends with neither was cut off.
  bool ended() const { return done_ || state_.finish_reason.has_value(); }
  // The error a chunk reported inside the stream: its message, or the
  // error value as compact JSON.
  const std::optional<std::string>& error() const { return error_; }
  const StreamState& state() const { return state_; }

 private:
  // The failure text when `chunk` would take the reply past a bound.
  std::optional<std::string> past_bounds(const Json& chunk) const;

  ReplyLimits limits_;
  SseDecoder decoder_;
  StreamState state_;
  bool done_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> too_long_;
};

}  // namespace vorlen::providers
