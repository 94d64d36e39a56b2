// The OpenAI-compatible server stand-in; see openai_fake.h.
#include "tests/fakes/openai_fake.h"

#include <nlohmann/json.hpp>

namespace vorlen::fakes {

namespace {

using nlohmann::json;

json chunk_with(json choice) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"model", "fake-model"},
          {"choices", json::array({std::move(choice)})}};
}

}  // namespace

OpenAiFake::OpenAiFake(FakeServer::Tls tls) : server_(tls) {
  server_.route("POST", "/v1/chat/completions", [this](const FakeRequest& r) { return answer(r); });
  server_.route("GET", "/api/tags", [](const FakeRequest&) {
    return FakeResponse{.body = R"({"models":[{"name":"qwen3.6:35b-a3b"}]})"};
  });
}

void OpenAiFake::expect_key(std::string key) {
  std::lock_guard hold(mutex_);
  key_ = std::move(key);
}

void OpenAiFake::set_default_text(std::string text) {
  std::lock_guard hold(mutex_);
  default_text_ = std::move(text);
}

void OpenAiFake::push(FakeResponse answer) {
  std::lock_guard hold(mutex_);
  queued_.push_back(std::move(answer));
}

FakeResponse OpenAiFake::answer(const FakeRequest& request) {
  std::lock_guard hold(mutex_);
  if (key_ && request.header("Authorization") != "Bearer " + *key_) {
    return error(401, "Incorrect API key provided");
  }
  if (!queued_.empty()) {
    FakeResponse next = std::move(queued_.front());
    queued_.pop_front();
    return next;
  }
  json body = json::parse(request.body, nullptr, false);
  if (body.is_object() && body.value("stream", false)) return stream(text_lines({default_text_}));
  return completion(default_text_);
}

std::string OpenAiFake::data(std::string_view json_text, std::string_view eol) {
  std::string out = "data: ";
  out.append(json_text).append(eol).append(eol);
  return out;
}

std::string OpenAiFake::done(std::string_view eol) { return data("[DONE]", eol); }

std::string OpenAiFake::content_chunk(std::string_view content) {
  return chunk_with({{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}})
      .dump();
}

std::string OpenAiFake::tool_call_chunk(std::optional<std::uint64_t> index, std::string_view id,
                                        std::string_view name, std::string_view arguments) {
  json call = json::object();
  if (index) call["index"] = *index;
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  json function = json::object();
  if (!name.empty()) function["name"] = name;
  if (!arguments.empty()) function["arguments"] = arguments;
  call["function"] = function;
  return chunk_with({{"index", 0},
                     {"delta", {{"tool_calls", json::array({call})}}},
                     {"finish_reason", nullptr}})
      .dump();
}

std::string OpenAiFake::finish_chunk(std::string_view reason) {
  return chunk_with({{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}).dump();
}

std::string OpenAiFake::usage_chunk(std::uint64_t prompt, std::uint64_t completion) {
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion.chunk"},
              {"choices", json::array()},
              {"usage",
               {{"prompt_tokens", prompt},
                {"completion_tokens", completion},
                {"total_tokens", prompt + completion}}}}
      .dump();
}

std::string OpenAiFake::error_chunk(std::string_view message) {
  return json{{"error", {{"message", message}, {"type", "server_error"}}}}.dump();
}

FakeResponse OpenAiFake::stream(std::vector<std::string> lines, std::chrono::milliseconds gap) {
  return FakeResponse{.content_type = "text/event-stream", .chunks = std::move(lines), .gap = gap};
}

std::vector<std::string> OpenAiFake::text_lines(const std::vector<std::string>& pieces,
                                                std::uint64_t prompt, std::uint64_t completion) {
  std::vector<std::string> out;
  for (const std::string& p : pieces) out.push_back(data(content_chunk(p)));
  out.push_back(data(finish_chunk("stop")));
  out.push_back(data(usage_chunk(prompt, completion)));
  out.push_back(done());
  return out;
}

FakeResponse OpenAiFake::completion(std::string_view text, std::uint64_t prompt,
                                    std::uint64_t completion) {
  json body = {{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"model", "fake-model"},
               {"choices", json::array({{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", text}}},
                                         {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
  return FakeResponse{.body = body.dump()};
}

FakeResponse OpenAiFake::error(int status, std::string_view message) {
  return FakeResponse{
      .status = status,
      .body = json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump()};
}

FakeResponse OpenAiFake::html_page(int status) {
  return FakeResponse{
      .status = status,
      .content_type = "text/html",
      .body = "<html><body><h1>" + std::to_string(status) + " Bad Gateway</h1></body></html>"};
}

}  // namespace vorlen::fakes
