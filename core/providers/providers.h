// Model providers: the records of one model call, the stream channel, and
// routing a call to the provider that its model id names.
//
// The turn engine (and the bookkeeper tool) builds one `ModelRequest` per
// call and runs `route_provider_turn`, which picks the provider from the
// model id's prefix and gives back one `ModelReply`. Text pieces travel on
// the request's stream channel while the reply is produced; sending never
// waits and a receiver that is gone only makes pieces disappear.
//
// Calls block the calling thread (they belong on the blocking pool) and end
// early with an error when their cancellation token fires. Nothing here keeps
// state between calls except the two process-wide seams at the bottom: the
// rehearsal provider's pacing (tests set it to zero) and what is known of the
// coding-agent programs (their component installs it at start-up).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/channel.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/providers/blocks.h"

namespace vorlen {

class HttpClient;
struct Settings;

namespace providers {

// A tool offered to a model: its name, description and parameter schema.
struct ToolSpec {
  std::string name;
  std::string description;
  Json input_schema;
  bool operator==(const ToolSpec&) const = default;
};

// One message of the conversation sent to a model.
struct ProviderMessage {
  std::string role;  // "user" or "assistant"
  std::vector<Block> blocks;
  bool operator==(const ProviderMessage&) const = default;
};

// The sending end of a stream channel of text pieces.
using StreamSender = Sender<std::string>;

// One model call, built by the caller and only read by the providers.
struct ModelRequest {
  std::optional<double> temperature;  // none: the provider's default
  std::string agent;                  // the slug the call is made for
  std::string model;                  // with its provider prefix
  std::string system;
  std::vector<ProviderMessage> messages;  // oldest first
  std::vector<ToolSpec> tools;            // in the order offered
  std::string effort;                     // "low", "medium", ...
  std::optional<StreamSender> stream;     // present when the caller wants the text as it comes
  std::uint32_t max_tokens = 8000;
};

// Token counts of one call.
struct Usage {
  std::uint64_t input_tokens = 0;  // billed at the plain input price
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  bool operator==(const Usage&) const = default;
};

// The answer of one call, owned by the caller.
struct ModelReply {
  std::vector<Block> blocks;
  std::string stop_reason;           // as the provider names it
  std::optional<std::string> model;  // only when a provider reports another id than asked
  Usage usage;
  std::uint64_t dropped_thinking = 0;
  // Positions in `blocks` of tool calls whose input did not arrive whole:
  // the reply ran into its output limit in the middle of the call, or the
  // input is not a JSON object. Their blocks keep what the decoder made of
  // them, but nobody asked for that input: such a call must not be run.
  std::vector<std::size_t> unfinished_calls;
  bool operator==(const ModelReply&) const = default;
};

// Whether the reply ended because it reached its output limit ("max_tokens"
// on the Messages API, "length" on chat completions).
bool reached_output_limit(const ModelReply& reply);

// ---- Routing (pure) ----

// "anthropic", "openai", "ollama", "rehearsal", "claude-code", "chatgpt" or
// "gemini", by the model id's prefix (byte-exact, case-sensitive).
std::string_view provider_of(std::string_view model);
// Whether the model runs only as a whole agent turn through a coding-agent
// program ("gemini", "chatgpt", "claude-code").
bool uses_cli_provider(std::string_view model);

// What the OpenAI-compatible client is given for an "openai" or "ollama"
// model: the endpoint, the key, the model name without its prefix, and
// whether pictures may be sent.
struct OpenAiTarget {
  std::string base_url;
  std::optional<std::string> api_key;
  std::string model;
  bool images_ok = false;
  bool operator==(const OpenAiTarget&) const = default;
};
// None for models of other providers.
std::optional<OpenAiTarget> openai_target(const Settings& settings, std::string_view model);

// ---- The call ----

// Hands the request to the client of its model's provider and gives back the
// reply, or an error with a text. `settings` are those in force for the
// calling agent. A cancelled call ends with an error and no reply.
Result<ModelReply> route_provider_turn(const HttpClient& client, const Settings& settings,
                                       const ModelRequest& request,
                                       const CancelToken& cancel = CancelToken());

// Whether the model's provider can be used now.
bool model_ready(const Settings& settings, std::string_view model);

// ---- Sizes and the clock ----

// Sums of the byte lengths of the blocks' compact JSON forms.
std::uint64_t blocks_json_size(const std::vector<Block>& blocks);
std::uint64_t messages_json_size(const std::vector<ProviderMessage>& messages);

// The sub-second part of the wall clock in whole microseconds, modulo
// 100,000: a number from 0 to 99,999.
std::uint32_t clock_jitter();

// ---- Process-wide seams ----

// How the rehearsal provider paces its replies. The default waits a real
// 900 to 1,799 ms per call (the environment variable VORLEN_REHEARSAL_PAUSE_MS,
// when it holds a whole number, fixes the pause instead, for end-to-end runs).
struct RehearsalPacing {
  // The total pause of one call; none draws it from the clock.
  std::optional<std::chrono::milliseconds> pause;
  // Waits `d` unless `cancel` fires first; true when it fired. None: a real
  // wait on the token.
  std::function<bool(std::chrono::milliseconds d, const CancelToken& cancel)> wait;
};
void set_rehearsal_pacing(RehearsalPacing pacing);

// What `model_ready` knows of the coding-agent programs ("claude", "codex",
// "gemini"): whether each is installed, and whether it is signed in. Until
// their component installs its answers, no program is found.
struct CliPresence {
  std::function<bool(std::string_view program)> installed;
  std::function<bool(std::string_view program)> signed_in;
};
void set_cli_presence(CliPresence presence);
// The same test with the answers given, for callers that hold their own.
bool model_ready(const Settings& settings, std::string_view model, const CliPresence& cli);

}  // namespace providers
}  // namespace vorlen
