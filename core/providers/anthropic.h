// The Anthropic Messages client: one model call as one POST to
// "<base>/v1/messages", its streamed reply decoded as it arrives, and the
// conversion between content blocks and the API's content items.
//
// `anthropic_messages` builds the body once (model-dependent thinking,
// effort, fallback and temperature keys, with the beta flags that announce
// them), sends it, and reads the answer: an event stream (text pieces go to
// the request's stream channel while they arrive) or one JSON body. It
// retries at most twice: at once without the beta features when the API
// refuses them (and then never offers them again in this process), and after
// a short back-off on an overloaded or failing server, or on an overloaded
// error event or a stream cut off before its end (by the server or by a lost
// connection), as long as no text of the attempt was streamed. Everything
// else fails with a text that names the status and the API's own message.
// An answer that brings more than the reply bounds allow (reply_limits.h)
// fails at once, and is not tried again.
//
// Calls block the calling thread (they belong on the blocking pool) and end
// at once, with no reply, when their cancellation token fires. The only
// state shared between calls is the beta refusal flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
struct AnthropicCfg;
}  // namespace vorlen

namespace vorlen::providers {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kThinkingBeta = "thinking-binding-controls-2026-08-01";
inline constexpr std::string_view kFallbackBeta = "server-side-fallback-2026-07-01";

// What a test may change about a call.
struct AnthropicOptions {
  // The back-off between attempts: waits `d` unless `cancel` fires first,
  // and answers true when it fired. Unset: a real wait on the token.
  std::function<bool(std::chrono::milliseconds d, const CancelToken& cancel)> wait;
  // The flag that remembers a refusal of the beta features. Unset: the
  // process-wide one.
  std::atomic<bool>* betas_refused = nullptr;
  // How much one answer may bring.
  ReplyLimits limits;
};

// One model call. Fails at once, sending nothing, without an API key.
Result<ModelReply> anthropic_messages(const HttpClient& client, const AnthropicCfg& cfg,
                                      const ModelRequest& request,
                                      const CancelToken& cancel = CancelToken(),
                                      const AnthropicOptions& options = {});

// ---- The request ----

// Models that think adaptively, and those the server may swap for another.
bool uses_adaptive_thinking(std::string_view model);
bool uses_server_fallback(std::string_view model);

// The body (keys in ascending order, as it is written) and the beta flags
// of a call, before its first attempt.
struct AnthropicCall {
  Json body;
  std::vector<std::string> betas;
};
AnthropicCall build_anthropic_call(const ModelRequest& request, bool betas_refused);

// Removes "fallbacks" and the thinking's "block_binding" from the body, and
// every beta flag.
void strip_beta_features(Json& body, std::vector<std::string>& betas);

// The tool definitions: {"description", "input_schema", "name"} each.
Json to_anthropic_tools(const std::vector<ToolSpec>& tools);

// "<base_url without trailing slashes>/v1/messages".
std::string anthropic_url(std::string_view base_url);

// ---- Message shaping ----

// The conversation as the API's "messages": the picture window, messages
// that would carry no content left out, neighbours of one role merged, then
// each block converted. Reads picture files; cannot fail.
Json to_anthropic_messages(const std::vector<ProviderMessage>& messages);
// One block as a content item; none for an opaque block of another provider.
std::optional<Json> to_anthropic_content(const Block& block);
// A reply's content items as blocks: text and tool_use typed, anything else
// kept whole as an opaque block of "anthropic".
std::vector<Block> from_anthropic_content(const Json& items);

// ---- Stream decoding ----

// What the events of one streamed attempt have built so far.
struct AnthropicStreamState {
  std::vector<Json> slots;                              // content items by index; null: not started
  Json message;                                         // null until "message_start"
  std::map<std::uint64_t, std::string> partial_inputs;  // tool input JSON text by index
  // Indexes of tool calls whose input is not (yet) known to be whole: from
  // their start until a stop whose input text reads as a JSON object. A
  // reply cut off at its output limit ends with the call still in here.
  std::set<std::uint64_t> unfinished_calls;
};

// The highest content index a stream may start; events beyond it are
// ignored (a reply never has nearly so many items), though a tool call
// started there still counts against the bound of tool calls.
inline constexpr std::uint64_t kMaxContentIndex = 4095;

// Folds one event into the state; gives the text to forward, if any.
std::optional<std::string> parse_anthropic_event(AnthropicStreamState& state, const Json& event);
// The message object a whole answer would have been.
Json finish_anthropic_stream(AnthropicStreamState& state);
// The positions, among the content items `finish_anthropic_stream` will
// give, of the tool calls whose input never arrived whole.
std::vector<std::size_t> unfinished_call_positions(const AnthropicStreamState& state);
// Sets `object[key]` to its string value (empty when none) followed by `piece`.
void append_text_field(Json& object, std::string_view key, std::string_view piece);

// A whole answer's message object as a reply; fails on a refusal.
Result<ModelReply> read_anthropic_reply(const Json& message, std::string_view model);

// The reading of one streamed attempt: event stream in, text pieces out.
// It holds a bounded amount (`ReplyLimits`): an event that would take the
// reply past a bound is not folded in, and its text is not forwarded.
class AnthropicStreamReader {
 public:
  explicit AnthropicStreamReader(ReplyLimits limits = {})
      : limits_(limits),
        decoder_(SseDecoder::Framing::Events, limits.reply_bytes, limits.event_bytes) {}

  // Takes the next piece of the body; forwards text pieces to `stream`.
  void feed(std::string_view bytes, const std::optional<StreamSender>& stream);
  // True once an error event or a bound ended the reading.
  bool stopped() const { return error_.has_value() || too_long_.has_value(); }
  // Which bound ended the reading, as its failure text; none while within.
  const std::optional<std::string>& too_long() const { return too_long_; }
  // Whether this attempt has produced a text piece.
  bool streamed() const { return streamed_; }
  // Whether the server said the reply is complete: a "message_stop" event,
  // or a "message_delta" that gives the stop reason (the one event after it
  // carries nothing of the reply). A stream that ends without either was cut
  // off, however much of it came.
  bool ended() const { return ended_; }
  // The first event whose "type" is "error".
  const std::optional<Json>& error_event() const { return error_; }
  // The reply built from the events (call when no error event came), its
  // unfinished tool calls marked.
  Result<ModelReply> finish(std::string_view model);

 private:
  // The failure text when `event` would take the reply past a bound.
  std::optional<std::string> past_bounds(const Json& event);

  ReplyLimits limits_;
  SseDecoder decoder_;
  AnthropicStreamState state_;
  std::size_t text_bytes_ = 0;          // text and thinking folded in so far
  std::set<std::uint64_t> tool_calls_;  // the indexes tool calls were started at
  bool streamed_ = false;
  bool ended_ = false;
  std::optional<Json> error_;
  std::optional<std::string> too_long_;
};

}  // namespace vorlen::providers
