// The tool-call pairing rule of the model APIs; see tool_pairing.h.
#include "tests/fakes/tool_pairing.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace vorlen::fakes {

namespace {

using nlohmann::json;

FakeResponse refusal(std::string body) {
  return FakeResponse{.status = 400, .body = std::move(body)};
}

// The ids of the blocks of `type` in a message's content, under `key`.
std::set<std::string> block_ids(const json& message, std::string_view type, const char* key) {
  std::set<std::string> ids;
  const json* content =
      message.is_object() && message.contains("content") ? &message["content"] : nullptr;
  if (!content || !content->is_array()) return ids;
  for (const json& b : *content) {
    if (b.is_object() && b.value("type", "") == type && b.contains(key) &&
        (*b.find(key)).is_string()) {
      ids.insert((*b.find(key)).get<std::string>());
    }
  }
  return ids;
}

}  // namespace

std::optional<FakeResponse> anthropic_unanswered_tool_use(const FakeRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
    return std::nullopt;
  }
  const json& messages = body["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].is_object() || messages[i].value("role", "") != "assistant") continue;
    std::set<std::string> uses = block_ids(messages[i], "tool_use", "id");
    if (uses.empty()) continue;
    std::set<std::string> answered;
    if (i + 1 < messages.size() && messages[i + 1].value("role", "") == "user") {
      answered = block_ids(messages[i + 1], "tool_result", "tool_use_id");
    }
    for (const std::string& id : uses) {
      if (answered.contains(id)) continue;
      json error = {{"type", "error"},
                    {"error",
                     {{"type", "invalid_request_error"},
                      {"message", "messages." + std::to_string(i) +
                                      ": `tool_use` ids were found without `tool_result` blocks "
                                      "immediately after: " +
                                      id +
                                      ". Each `tool_use` block must have a corresponding "
                                      "`tool_result` block in the next message."}}}};
      return refusal(error.dump());
    }
  }
  return std::nullopt;
}

std::optional<FakeResponse> openai_unanswered_tool_call(const FakeRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
    return std::nullopt;
  }
  const json& messages = body["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!m.is_object() || m.value("role", "") != "assistant" || !m.contains("tool_calls") ||
        !m["tool_calls"].is_array()) {
      continue;
    }
    std::set<std::string> answered;
    for (std::size_t j = i + 1; j < messages.size() && messages[j].value("role", "") == "tool";
         ++j) {
      answered.insert(messages[j].value("tool_call_id", ""));
    }
    for (const json& call : m["tool_calls"]) {
      std::string id = call.is_object() ? call.value("id", "") : "";
      if (answered.contains(id)) continue;
      json error = {
          {"error",
           {{"message",
             "An assistant message with 'tool_calls' must be followed by tool messages responding "
             "to each 'tool_call_id'. The following tool_call_ids did not have response "
             "messages: " +
                 id},
            {"type", "invalid_request_error"},
            {"param", "messages.[" + std::to_string(i + 1) + "].role"},
            {"code", nullptr}}}};
      return refusal(error.dump());
    }
  }
  return std::nullopt;
}

}  // namespace vorlen::fakes
