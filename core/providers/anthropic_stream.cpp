// Decoding the Messages API's answers: the events of a streamed reply folded
// into the message they describe, and a whole message read into a reply.
//
// The stream is read event by event (an event ends at a blank line). Only
// text deltas reach the stream channel; thinking, signatures, citations and
// tool input are built up silently. An error event ends the reading: the
// request side decides between a retry and a failure.
#include <algorithm>

#include "core/providers/anthropic.h"
#include "core/providers/model_json.h"

namespace vorlen::providers {

namespace {

std::optional<std::uint64_t> event_index(const Json& event) {
  auto it = event.find("index");
  if (it == event.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::uint64_t count_of(const Json& usage, std::string_view key) {
  const Json& v = json_member(usage, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return 0;
}

// A slot that can take a key: null becomes an object; any other non-object
// value is left alone (the caller skips it).
Json* writable_slot(AnthropicStreamState& state, std::uint64_t index) {
  if (index >= state.slots.size()) return nullptr;
  Json& slot = state.slots[index];
  if (slot.is_null()) slot = Json::object();
  return slot.is_object() ? &slot : nullptr;
}

std::optional<std::string> apply_delta(AnthropicStreamState& state, std::uint64_t index,
                                       const Json& delta) {
  const Json& type = json_member(delta, "type");
  if (!type.is_string()) return std::nullopt;
  const std::string& t = type.get_ref<const std::string&>();
  if (t == "input_json_delta") {
    std::string& partial = state.partial_inputs[index];
    if (const Json& p = json_member(delta, "partial_json"); p.is_string())
      partial += p.get_ref<const std::string&>();
    return std::nullopt;
  }
  Json* slot = writable_slot(state, index);
  if (!slot) return std::nullopt;
  if (t == "text_delta") {
    const Json& text = json_member(delta, "text");
    std::string_view piece =
        text.is_string() ? std::string_view(text.get_ref<const std::string&>()) : "";
    append_text_field(*slot, "text", piece);
    if (!piece.empty()) return std::string(piece);
  } else if (t == "thinking_delta") {
    const Json& thinking = json_member(delta, "thinking");
    append_text_field(
        *slot, "thinking",
        thinking.is_string() ? std::string_view(thinking.get_ref<const std::string&>()) : "");
  } else if (t == "signature_delta") {
    (*slot)["signature"] = json_member(delta, "signature");
  } else if (t == "citations_delta") {
    Json& citations = (*slot)["citations"];
    if (!citations.is_array()) citations = Json::array();
    citations.push_back(json_member(delta, "citation"));
  }
  return std::nullopt;
}

}  // namespace

void append_text_field(Json& object, std::string_view key, std::string_view piece) {
  if (object.is_null()) object = Json::object();
  if (!object.is_object()) return;
  Json& field = object[std::string(key)];
  if (!field.is_string()) field = std::string();
  field.get_ref<std::string&>().append(piece);
}

std::optional<std::string> parse_anthropic_event(AnthropicStreamState& state, const Json& event) {
  const Json& type_value = json_member(event, "type");
  if (!type_value.is_string()) return std::nullopt;
  const std::string& type = type_value.get_ref<const std::string&>();

  if (type == "message_start") {
    state.message = json_member(event, "message");
  } else if (type == "message_delta") {
    const Json& delta = json_member(event, "delta");
    if (!delta.is_object()) return std::nullopt;
    if (state.message.is_null()) state.message = Json::object();
    if (!state.message.is_object()) return std::nullopt;  // nowhere sound to put it
    for (const auto& [k, v] : delta.items()) state.message[k] = v;
    if (const Json& usage = json_member(event, "usage"); usage.is_object()) {
      Json& into = state.message["usage"];
      if (!into.is_object()) into = Json::object();
      for (const auto& [k, v] : usage.items()) {
        if (!v.is_null()) into[k] = v;
      }
    }
    if (const Json& t = json_member(event, "input_transformations"); t.is_array()) {
      state.message["input_transformations"] = t;
    }
  } else if (type == "content_block_start") {
    auto index = event_index(event);
    if (!index || *index > kMaxContentIndex) return std::nullopt;
    if (state.slots.size() < *index + 1) state.slots.resize(*index + 1);
    state.slots[*index] = json_member(event, "content_block");
    const Json& kind = json_member(state.slots[*index], "type");
    if (kind.is_string() && kind.get_ref<const std::string&>() == "tool_use") {
      state.unfinished_calls.insert(*index);
    } else {
      state.unfinished_calls.erase(*index);
    }
  } else if (type == "content_block_delta") {
    auto index = event_index(event);
    if (!index || *index >= state.slots.size()) return std::nullopt;
    return apply_delta(state, *index, json_member(event, "delta"));
  } else if (type == "content_block_stop") {
    auto index = event_index(event);
    if (!index) return std::nullopt;
    auto partial = state.partial_inputs.find(*index);
    if (partial == state.partial_inputs.end()) {
      state.unfinished_calls.erase(*index);  // whole with the input it started with
      return std::nullopt;
    }
    std::string_view text = trim_ascii(partial->second);
    Json input = Json::object();
    bool whole = true;
    if (!text.empty()) {
      auto parsed = parse_model_json(text);
      whole = parsed && parsed->is_object();
      if (parsed) input = std::move(*parsed);
    }
    if (whole) state.unfinished_calls.erase(*index);
    state.partial_inputs.erase(partial);
    if (Json* slot = writable_slot(state, *index)) (*slot)["input"] = std::move(input);
  }
  return std::nullopt;
}

Json finish_anthropic_stream(AnthropicStreamState& state) {
  Json message = state.message.is_object() ? std::move(state.message) : Json::object();
  Json content = Json::array();
  for (Json& slot : state.slots) {
    if (!slot.is_null()) content.push_back(std::move(slot));
  }
  message["content"] = std::move(content);
  state = AnthropicStreamState();
  return message;
}

std::vector<std::size_t> unfinished_call_positions(const AnthropicStreamState& state) {
  std::vector<std::size_t> positions;
  std::size_t position = 0;
  for (std::size_t i = 0; i < state.slots.size(); ++i) {
    if (state.slots[i].is_null()) continue;
    if (state.unfinished_calls.contains(i)) {
      const Json& kind = json_member(state.slots[i], "type");
      if (kind.is_string() && kind.get_ref<const std::string&>() == "tool_use")
        positions.push_back(position);
    }
    ++position;
  }
  return positions;
}

Result<ModelReply> read_anthropic_reply(const Json& message, std::string_view model) {
  ModelReply reply;
  const Json& stop = json_member(message, "stop_reason");
  reply.stop_reason = stop.is_string() ? stop.get<std::string>() : "";
  if (reply.stop_reason == "refusal") {
    const Json& category = json_member(json_member(message, "stop_details"), "category");
    return Error("the model declined this request (" +
                 (category.is_string() ? category.get<std::string>() : std::string("refusal")) +
                 ")");
  }
  const Json& content = json_member(message, "content");
  reply.blocks = from_anthropic_content(content.is_array() ? content : Json::array());

  const Json& usage = json_member(message, "usage");
  reply.usage.input_tokens = count_of(usage, "input_tokens");
  reply.usage.output_tokens = count_of(usage, "output_tokens");
  reply.usage.cache_read_tokens = count_of(usage, "cache_read_input_tokens");
  reply.usage.cache_creation_tokens = count_of(usage, "cache_creation_input_tokens");

  if (const Json& t = json_member(message, "input_transformations"); t.is_array()) {
    reply.dropped_thinking =
        static_cast<std::uint64_t>(std::count_if(t.begin(), t.end(), [](const Json& item) {
          const Json& type = json_member(item, "type");
          return type.is_string() && type.get_ref<const std::string&>() == "thinking_dropped";
        }));
  }
  if (const Json& m = json_member(message, "model");
      m.is_string() && m.get_ref<const std::string&>() != model) {
    reply.model = m.get<std::string>();
  }
  return reply;
}

Result<ModelReply> AnthropicStreamReader::finish(std::string_view model) {
  std::vector<std::size_t> unfinished = unfinished_call_positions(state_);
  auto reply = read_anthropic_reply(finish_anthropic_stream(state_), model);
  if (reply) reply->unfinished_calls = std::move(unfinished);
  return reply;
}

std::optional<std::string> AnthropicStreamReader::past_bounds(const Json& event) {
  const Json& type = json_member(event, "type");
  if (!type.is_string()) return std::nullopt;
  if (type.get_ref<const std::string&>() == "content_block_start") {
    // A tool call is counted once at its index, where it is started.
    const Json& kind = json_member(json_member(event, "content_block"), "type");
    auto index = event_index(event);
    if (!index || !kind.is_string() || kind.get_ref<const std::string&>() != "tool_use" ||
        tool_calls_.contains(*index))
      return std::nullopt;
    if (tool_calls_.size() >= limits_.tool_calls) return too_many_tool_calls(limits_);
    tool_calls_.insert(*index);
    return std::nullopt;
  }
  if (type.get_ref<const std::string&>() != "content_block_delta") return std::nullopt;
  const Json& delta = json_member(event, "delta");
  const Json& kind = json_member(delta, "type");
  if (!kind.is_string()) return std::nullopt;
  const std::string& k = kind.get_ref<const std::string&>();
  auto size_of = [&](std::string_view key) -> std::size_t {
    const Json& v = json_member(delta, key);
    return v.is_string() ? v.get_ref<const std::string&>().size() : 0;
  };
  if (k == "text_delta" || k == "thinking_delta") {
    std::size_t n = size_of(k == "text_delta" ? "text" : "thinking");
    if (n > limits_.text_bytes - text_bytes_) return text_too_long(limits_);
    text_bytes_ += n;
  } else if (k == "input_json_delta") {
    auto index = event_index(event);
    if (!index) return std::nullopt;
    auto partial = state_.partial_inputs.find(*index);
    std::size_t held = partial == state_.partial_inputs.end() ? 0 : partial->second.size();
    if (size_of("partial_json") > limits_.tool_input_bytes - held)
      return tool_input_too_long(limits_);
  }
  return std::nullopt;
}

void AnthropicStreamReader::feed(std::string_view bytes,
                                 const std::optional<StreamSender>& stream) {
  if (stopped()) return;
  decoder_.feed(bytes, [&](std::string_view payload) {
    auto parsed = parse_model_json(payload);
    if (!parsed) return true;  // not JSON (or nested too deep): skipped
    Json event = std::move(*parsed);
    const Json& type = json_member(event, "type");
    if (type.is_string() && type.get_ref<const std::string&>() == "error") {
      error_ = std::move(event);
      return false;  // reading ends here
    }
    if (type.is_string()) {
      const std::string& t = type.get_ref<const std::string&>();
      ended_ = ended_ || t == "message_stop" ||
               (t == "message_delta" &&
                json_member(json_member(event, "delta"), "stop_reason").is_string());
    }
    if (auto over = past_bounds(event)) {
      too_long_ = std::move(over);
      return false;  // reading ends here; nothing of this event is kept
    }
    if (auto piece = parse_anthropic_event(state_, event)) {
      streamed_ = true;
      if (stream) (void)stream->send(std::move(*piece));  // a receiver that is gone only drops it
    }
    return true;
  });
  if (decoder_.overflow() == SseDecoder::Overflow::total) {
    too_long_ = reply_too_long(limits_);
  } else if (decoder_.overflow() == SseDecoder::Overflow::pending) {
    too_long_ = event_too_long(limits_);
  }
  // What was built is of no use once a bound ended the reading.
  if (too_long_) state_ = AnthropicStreamState();
}

}  // namespace vorlen::providers
