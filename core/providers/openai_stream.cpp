// Decoding chat-completions answers: chunks of a streamed reply folded into
// the body a whole answer would have been, the live filter that keeps
// "<think>" sections off the stream channel, and the reading of a body into
// a reply.
//
// The live filter and `strip_think` differ on purpose: the filter works on
// one delta at a time and may show or hide a little more than the final
// text, which `strip_think` cleans and which is what the reply keeps.
#include <chrono>

#include "core/base/json_reader.h"
#include "core/base/unicode.h"
#include "core/providers/model_json.h"
#include "core/providers/openai.h"

namespace vorlen::providers {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// The closing half of the live filter, for a delta `s` inside a section.
std::optional<std::string> close_test(StreamState& state, std::string_view s) {
  std::size_t at = s.rfind(kClose);
  if (at == std::string_view::npos) return std::nullopt;
  state.in_think = false;
  std::string_view after = trim_start(s.substr(at + kClose.size()));
  if (after.empty()) return std::nullopt;
  return std::string(after);
}

// A tool call's input: an object as it came, or parsed from its text; any
// other value (an array, a number, text that is not JSON) becomes an empty
// object, the one input every tool and every provider takes.
struct ToolInput {
  Json input;
  bool whole = true;  // false: the input the model wrote is not this one
};
ToolInput tool_input(const Json& arguments, bool at_output_limit) {
  if (arguments.is_object()) return {arguments};
  if (arguments.is_string()) {
    const std::string& text = arguments.get_ref<const std::string&>();
    // No arguments at all is a call without parameters, unless the reply
    // was cut off, which may have happened before the first of them.
    if (trim(text).empty()) return {Json::object(), !at_output_limit};
    auto parsed = parse_model_json(text);
    if (parsed && parsed->is_object()) return {std::move(*parsed)};
    return {Json::object(), false};
  }
  return {Json::object(), !at_output_limit};
}

}  // namespace

std::optional<std::string> read_stream_chunk(StreamState& state, const Json& chunk) {
  if (const Json& usage = json_member(chunk, "usage"); usage.is_object()) state.usage = usage;
  const Json& choices = json_member(chunk, "choices");
  if (!choices.is_array() || choices.empty()) return std::nullopt;
  const Json& choice = choices[0];
  if (const Json& reason = json_member(choice, "finish_reason"); reason.is_string()) {
    state.finish_reason = reason.get<std::string>();
  }
  const Json& delta = json_member(choice, "delta");
  if (const Json& calls = json_member(delta, "tool_calls"); calls.is_array()) {
    for (const Json& call : calls) {
      PendingToolCall& pending =
          state.tool_calls[non_negative(json_member(call, "index")).value_or(0)];
      if (const Json& id = json_member(call, "id"); id.is_string())
        pending.id = id.get<std::string>();
      const Json& function = json_member(call, "function");
      if (const Json& name = json_member(function, "name"); name.is_string()) {
        pending.name += name.get_ref<const std::string&>();
      }
      if (const Json& args = json_member(function, "arguments"); args.is_string()) {
        pending.arguments += args.get_ref<const std::string&>();
      }
    }
  }
  const Json& content = json_member(delta, "content");
  if (!content.is_string() || content.get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string& s = content.get_ref<const std::string&>();
  state.text += s;
  if (s.find(kOpen) != std::string::npos) {
    state.in_think = true;
    return close_test(state, s);
  }
  if (!state.in_think) return s;
  return close_test(state, s);
}

Json finish_stream(const StreamState& state) {
  Json message = {{"role", "assistant"}, {"content", state.text}};
  if (!state.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& [index, call] : state.tool_calls) {
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  Json choice = {{"message", std::move(message)}, {"finish_reason", nullptr}};
  if (state.finish_reason) choice["finish_reason"] = *state.finish_reason;
  return Json{{"choices", Json::array({std::move(choice)})}, {"usage", state.usage}};
}

ModelReply read_chat_reply(const Json& body) {
  ModelReply reply;
  const Json& choices = json_member(body, "choices");
  static const Json kNone;
  const Json& choice = choices.is_array() && !choices.empty() ? choices[0] : kNone;
  const Json& message = json_member(choice, "message");

  if (const Json& content = json_member(message, "content"); content.is_string()) {
    std::string text = strip_think(content.get_ref<const std::string&>());
    if (!text.empty()) reply.blocks.push_back(Block::Text{std::move(text)});
  }
  const Json& reason = json_member(choice, "finish_reason");
  const bool at_limit = reason.is_string() && reason.get_ref<const std::string&>() == "length";
  if (const Json& calls = json_member(message, "tool_calls"); calls.is_array()) {
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Json& call = calls[i];
      const Json& function = json_member(call, "function");
      const Json& id = json_member(call, "id");
      const Json& name = json_member(function, "name");
      ToolInput input = tool_input(json_member(function, "arguments"), at_limit);
      if (!input.whole) reply.unfinished_calls.push_back(reply.blocks.size());
      reply.blocks.push_back(Block::ToolUse{
          id.is_string() && !id.get_ref<const std::string&>().empty()
              ? id.get<std::string>()
              : "call_" + std::to_string(now_ms) + "_" + std::to_string(i),
          name.is_string() ? name.get<std::string>() : std::string(), std::move(input.input)});
    }
  }
  const Json& usage = json_member(body, "usage");
  reply.usage.input_tokens = non_negative(json_member(usage, "prompt_tokens")).value_or(0);
  reply.usage.output_tokens = non_negative(json_member(usage, "completion_tokens")).value_or(0);
  if (reason.is_string()) reply.stop_reason = reason.get<std::string>();
  return reply;
}

std::string strip_think(std::string_view text) {
  std::string out(text);
  for (;;) {
    std::size_t open = out.find(kOpen);
    std::size_t close = out.find(kClose);
    if (open == std::string::npos || close == std::string::npos || open >= close) break;
    out.erase(open, close + kClose.size() - open);
  }
  return std::string(trim(out));
}

std::optional<std::string> ChatStreamReader::past_bounds(const Json& chunk) const {
  const Json& choices = json_member(chunk, "choices");
  if (!choices.is_array() || choices.empty()) return std::nullopt;
  const Json& delta = json_member(choices[0], "delta");
  auto size_of = [](const Json& v) -> std::size_t {
    return v.is_string() ? v.get_ref<const std::string&>().size() : 0;
  };
  if (size_of(json_member(delta, "content")) > limits_.text_bytes - state_.text.size())
    return text_too_long(limits_);
  const Json& calls = json_member(delta, "tool_calls");
  if (!calls.is_array()) return std::nullopt;
  // What each call touched would hold after this chunk, by index (as
  // `read_stream_chunk` assigns them).
  std::map<std::uint64_t, std::size_t> after;
  for (const Json& call : calls) {
    std::uint64_t index = non_negative(json_member(call, "index")).value_or(0);
    auto [it, added] = after.try_emplace(index, 0);
    if (added) {
      auto held = state_.tool_calls.find(index);
      if (held != state_.tool_calls.end()) {
        it->second = held->second.name.size() + held->second.arguments.size();
      } else if (state_.tool_calls.size() + after.size() > limits_.tool_calls) {
        return too_many_tool_calls(limits_);
      }
    }
    const Json& function = json_member(call, "function");
    it->second +=
        size_of(json_member(function, "name")) + size_of(json_member(function, "arguments"));
    if (it->second > limits_.tool_input_bytes) return tool_input_too_long(limits_);
  }
  return std::nullopt;
}

void ChatStreamReader::feed(std::string_view bytes, const std::optional<StreamSender>& stream) {
  if (stopped()) return;
  decoder_.feed(bytes, [&](std::string_view payload) {
    if (payload == "[DONE]") {
      done_ = true;
      return false;
    }
    auto parsed = parse_model_json(payload);
    if (!parsed) return true;  // not JSON (or nested too deep): skipped
    Json chunk = std::move(*parsed);
    if (const Json& error = json_member(chunk, "error"); !error.is_null()) {
      const Json& message = json_member(error, "message");
      error_ = message.is_string() ? message.get<std::string>()
               : error.is_string() ? error.get<std::string>()
                                   : compact_json(error);
      return false;
    }
    if (auto over = past_bounds(chunk)) {
      too_long_ = std::move(over);
      return false;  // reading ends here; nothing of this chunk is kept
    }
    if (auto piece = read_stream_chunk(state_, chunk); piece && stream) {
      (void)stream->send(std::move(*piece));  // a receiver that is gone only drops it
    }
    return true;
  });
  if (decoder_.overflow() == SseDecoder::Overflow::total) {
    too_long_ = reply_too_long(limits_);
  } else if (decoder_.overflow() == SseDecoder::Overflow::pending) {
    too_long_ = line_too_long(limits_);
  }
  // What was built is of no use once a bound ended the reading.
  if (too_long_) state_ = StreamState();
}

}  // namespace vorlen::providers
