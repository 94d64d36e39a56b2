// The Anthropic Messages API stand-in; see anthropic_fake.h.
#include "tests/fakes/anthropic_fake.h"

#include <nlohmann/json.hpp>

namespace vorlen::fakes {

namespace {

using nlohmann::json;

std::string compact(const json& v) { return v.dump(); }

json usage_json(const AnthropicFake::Usage& u) {
  return {{"input_tokens", u.input},
          {"output_tokens", u.output},
          {"cache_read_input_tokens", u.cache_read},
          {"cache_creation_input_tokens", u.cache_creation}};
}

}  // namespace

AnthropicFake::AnthropicFake(FakeServer::Tls tls) : server_(tls) {
  server_.route("POST", "/v1/messages", [this](const FakeRequest& r) { return answer(r); });
  server_.route("GET", "/v1/models", [this](const FakeRequest& r) { return models(r); });
}

FakeResponse AnthropicFake::models(const FakeRequest& request) {
  std::lock_guard hold(mutex_);
  if (request.header("anthropic-version") != "2023-06-01") {
    return error(400, "invalid_request_error", "anthropic-version: header is required");
  }
  if (key_ && request.header("x-api-key") != *key_) {
    return error(401, "authentication_error", "invalid x-api-key");
  }
  return FakeResponse{
      .body = R"({"data":[{"id":"claude-sonnet-4-6","type":"model"}],"has_more":false})"};
}

void AnthropicFake::expect_key(std::string key) {
  std::lock_guard hold(mutex_);
  key_ = std::move(key);
}

void AnthropicFake::set_default_text(std::string text) {
  std::lock_guard hold(mutex_);
  default_text_ = std::move(text);
}

void AnthropicFake::push(FakeResponse answer) {
  std::lock_guard hold(mutex_);
  queued_.push_back(std::move(answer));
}

FakeResponse AnthropicFake::answer(const FakeRequest& request) {
  std::lock_guard hold(mutex_);
  if (request.header("anthropic-version") != "2023-06-01") {
    return error(400, "invalid_request_error", "anthropic-version: header is required");
  }
  if (key_ && request.header("x-api-key") != *key_) {
    return error(401, "authentication_error", "invalid x-api-key");
  }
  if (!queued_.empty()) {
    FakeResponse next = std::move(queued_.front());
    queued_.pop_front();
    return next;
  }
  json body = json::parse(request.body, nullptr, false);
  std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                          ? body["model"].get<std::string>()
                          : std::string("claude-sonnet-4-6");
  if (body.is_object() && body.value("stream", false))
    return stream(text_events({default_text_}, model));
  return message(default_text_, model);
}

std::string AnthropicFake::message_json(std::string_view text, std::string_view model,
                                        std::string_view stop_reason, Usage usage) {
  json content = json::array();
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  return compact({{"id", "msg_fake"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", content},
                  {"stop_reason", stop_reason},
                  {"stop_sequence", nullptr},
                  {"usage", usage_json(usage)}});
}

FakeResponse AnthropicFake::message(std::string_view text, std::string_view model,
                                    std::string_view stop_reason, Usage usage) {
  return FakeResponse{.body = message_json(text, model, stop_reason, usage)};
}

std::string AnthropicFake::event(std::string_view type, std::string_view data,
                                 std::string_view eol) {
  std::string out = "event: ";
  out.append(type).append(eol).append("data: ").append(data).append(eol).append(eol);
  return out;
}

std::vector<std::string> AnthropicFake::text_events(const std::vector<std::string>& pieces,
                                                    std::string_view model,
                                                    std::string_view stop_reason, Usage usage,
                                                    std::string_view eol) {
  json start_usage = usage_json(usage);
  start_usage["output_tokens"] = 1;
  std::vector<std::string> out;
  out.push_back(event("message_start",
                      compact({{"type", "message_start"},
                               {"message",
                                {{"id", "msg_fake"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"model", model},
                                 {"content", json::array()},
                                 {"stop_reason", nullptr},
                                 {"stop_sequence", nullptr},
                                 {"usage", start_usage}}}}),
                      eol));
  out.push_back(event("content_block_start",
                      compact({{"type", "content_block_start"},
                               {"index", 0},
                               {"content_block", {{"type", "text"}, {"text", ""}}}}),
                      eol));
  out.push_back(event("ping", R"({"type": "ping"})", eol));
  for (const std::string& p : pieces) {
    out.push_back(event("content_block_delta",
                        compact({{"type", "content_block_delta"},
                                 {"index", 0},
                                 {"delta", {{"type", "text_delta"}, {"text", p}}}}),
                        eol));
  }
  out.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})", eol));
  out.push_back(
      event("message_delta",
            compact({{"type", "message_delta"},
                     {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                     {"usage", {{"output_tokens", usage.output}}}}),
            eol));
  out.push_back(event("message_stop", R"({"type":"message_stop"})", eol));
  return out;
}

std::vector<std::string> AnthropicFake::tool_use_events(std::string_view id, std::string_view name,
                                                        const std::string& input_json,
                                                        std::string_view model) {
  return tool_use_events({ToolCall{std::string(id), std::string(name), input_json}}, model);
}

std::vector<std::string> AnthropicFake::tool_use_events(const std::vector<ToolCall>& calls,
                                                        std::string_view model) {
  std::vector<std::string> out;
  out.push_back(event("message_start", compact({{"type", "message_start"},
                                                {"message",
                                                 {{"id", "msg_fake"},
                                                  {"type", "message"},
                                                  {"role", "assistant"},
                                                  {"model", model},
                                                  {"content", json::array()},
                                                  {"stop_reason", nullptr},
                                                  {"stop_sequence", nullptr},
                                                  {"usage", usage_json({})}}}})));
  for (std::size_t index = 0; index < calls.size(); ++index) {
    const ToolCall& call = calls[index];
    out.push_back(event("content_block_start", compact({{"type", "content_block_start"},
                                                        {"index", index},
                                                        {"content_block",
                                                         {{"type", "tool_use"},
                                                          {"id", call.id},
                                                          {"name", call.name},
                                                          {"input", json::object()}}}})));
    // The input arrives in two pieces, as the service splits it.
    const std::string& input_json = call.input_json;
    std::size_t half = input_json.size() / 2;
    for (const std::string& piece : {input_json.substr(0, half), input_json.substr(half)}) {
      out.push_back(
          event("content_block_delta",
                compact({{"type", "content_block_delta"},
                         {"index", index},
                         {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}})));
    }
    out.push_back(
        event("content_block_stop", compact({{"type", "content_block_stop"}, {"index", index}})));
  }
  out.push_back(event("message_delta",
                      compact({{"type", "message_delta"},
                               {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                               {"usage", {{"output_tokens", 5}}}})));
  out.push_back(event("message_stop", R"({"type":"message_stop"})"));
  return out;
}

std::string AnthropicFake::error_event(std::string_view type, std::string_view message,
                                       std::string_view eol) {
  return event("error",
               compact({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}),
               eol);
}

FakeResponse AnthropicFake::stream(std::vector<std::string> events, std::chrono::milliseconds gap) {
  // Exactly this type: the fake server compresses other text types for
  // clients that accept it, which would hold the pieces back.
  return FakeResponse{.content_type = "text/event-stream", .chunks = std::move(events), .gap = gap};
}

FakeResponse AnthropicFake::stream_cut(const std::vector<std::string>& events, std::size_t size) {
  std::string all;
  for (const std::string& e : events) all += e;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < all.size(); i += size) pieces.push_back(all.substr(i, size));
  return stream(std::move(pieces));
}

FakeResponse AnthropicFake::error(int status, std::string_view type, std::string_view message) {
  return FakeResponse{
      .status = status,
      .body = compact({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}})};
}

FakeResponse AnthropicFake::overloaded() { return error(529, "overloaded_error", "Overloaded"); }

FakeResponse AnthropicFake::html_page(int status) {
  return FakeResponse{
      .status = status,
      .content_type = "text/html",
      .body = "<html><head><title>" + std::to_string(status) +
              " Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>"};
}

}  // namespace vorlen::fakes
