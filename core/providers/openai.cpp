// The chat-completions request: the body, the address and headers, the
// choice between a streamed and a whole answer, the failure texts, and the
// conversion of the conversation into chat messages. Decoding is in
// openai_stream.cpp.
#include "core/providers/openai.h"

#include "core/base/json_reader.h"
#include "core/http/http.h"
#include "core/providers/model_json.h"
#include "core/providers/providers_internal.h"
#include "core/providers/shaping.h"
#include "core/providers/whole_answer.h"
#include "core/web/url.h"

namespace vorlen::providers {

namespace {

// The messages made from one user-side message: its tool results as tool
// messages, then one user message with its texts and pictures, if any.
void add_user_side(Json& out, const ProviderMessage& m, bool images_ok) {
  std::vector<std::string> texts;
  Json pictures = Json::array();
  for (const Block& b : m.blocks) {
    if (const auto* t = b.as<Block::Text>()) {
      texts.push_back(t->text);
    } else if (const auto* image = b.as<Block::Image>()) {
      if (!images_ok) {
        texts.push_back("[a picture, " + image->name +
                        ", was attached, but this model can't see pictures]");
      } else if (auto data = read_file_base64(image->path)) {
        pictures.push_back(
            {{"type", "image_url"},
             {"image_url", {{"url", "data:" + image->media_type + ";base64," + *data}}}});
      } else {
        texts.push_back("[the picture " + image->name + " is no longer on this computer]");
      }
    } else if (const auto* r = b.as<Block::ToolResult>()) {
      out.push_back({{"role", "tool"}, {"tool_call_id", r->tool_use_id}, {"content", r->content}});
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n\n" : "") + texts[i];
  if (!pictures.empty()) {
    Json parts = Json::array({{{"type", "text"}, {"text", joined}}});
    for (Json& p : pictures) parts.push_back(std::move(p));
    out.push_back({{"role", "user"}, {"content", std::move(parts)}});
  } else if (!texts.empty()) {
    out.push_back({{"role", "user"}, {"content", std::move(joined)}});
  }
}

void add_assistant(Json& out, const ProviderMessage& m) {
  std::string text;
  bool first = true;
  Json calls = Json::array();
  for (const Block& b : m.blocks) {
    if (const auto* t = b.as<Block::Text>()) {
      if (!first) text += '\n';
      first = false;
      text += t->text;
    } else if (auto call = to_tool_call(b)) {
      calls.push_back(std::move(*call));
    }
  }
  Json message = {{"role", "assistant"}, {"content", std::move(text)}};
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  out.push_back(std::move(message));
}

}  // namespace

std::optional<Json> to_tool_call(const Block& block) {
  const auto* u = block.as<Block::ToolUse>();
  if (!u) return std::nullopt;
  // An input that is not an object goes as an empty one (see tool_input).
  std::string arguments = u->input.is_object() ? compact_json(u->input) : "{}";
  return Json{{"id", u->id},
              {"type", "function"},
              {"function", {{"name", u->name}, {"arguments", arguments}}}};
}

Json to_chat_messages(const ModelRequest& request, bool images_ok) {
  Json out = Json::array({{{"role", "system"}, {"content", request.system}}});
  std::vector<ProviderMessage> kept =
      keep_recent_pictures(request.messages, PictureVariant::OpenAiCompatible);
  for (const ProviderMessage& m : merge_same_role(kept)) {
    if (m.role == "assistant") {
      add_assistant(out, m);
    } else {
      add_user_side(out, m, images_ok);
    }
  }
  return out;
}

Json to_function_tools(const std::vector<ToolSpec>& tools) {
  Json out = Json::array();
  for (const ToolSpec& t : tools) {
    out.push_back(
        {{"type", "function"},
         {"function",
          {{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
  }
  return out;
}

std::string chat_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

bool is_openai_api(std::string_view base_url) {
  auto url = web::parse_url(base_url);
  return url && url->host_kind == web::Url::HostKind::domain && url->host == "api.openai.com";
}

Json build_chat_body(const OpenAiTarget& target, const ModelRequest& request) {
  Json body = Json::object();
  body["model"] = target.model;
  body["messages"] = to_chat_messages(request, target.images_ok);
  // OpenAI's own API refuses "max_tokens" for its newer models and takes
  // "max_completion_tokens" for all of them; other compatible servers
  // (Ollama, local servers) read only "max_tokens".
  body[is_openai_api(target.base_url) ? "max_completion_tokens" : "max_tokens"] =
      request.max_tokens;
  if (!request.tools.empty()) body["tools"] = to_function_tools(request.tools);
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  return body;
}

Result<ModelReply> openai_chat(const HttpClient& client, const OpenAiTarget& target,
                               const ModelRequest& request, const CancelToken& cancel,
                               const ReplyLimits& limits) {
  if (cancel.cancelled()) return cancelled_error();
  HttpRequest http{.method = "POST", .url = chat_url(target.base_url)};
  http.headers = {{"Content-Type", "application/json"}};
  if (target.api_key) http.headers.emplace_back("Authorization", "Bearer " + *target.api_key);
  http.body = compact_json(build_chat_body(target, request));
  http.cancel = cancel;

  ChatStreamReader reader(limits);
  bool streaming = false;
  // Every body comes through `on_body`, a whole one too, so that none is
  // held past the bound.
  WholeBody whole(limits);
  http.stream_if = [&](long status, const HttpHeaders& headers) {
    streaming = is_event_stream_answer(status, headers);
    return true;
  };
  http.on_body = [&](std::string_view piece) {
    if (!streaming) return whole.take(piece);
    reader.feed(piece, request.stream);
    return !reader.stopped();
  };

  Result<HttpResponse> answer = client.send(http);
  if (cancel.cancelled()) return cancelled_error();
  if (whole.too_long()) return Error(target.base_url + ": " + *whole.too_long());
  if (reader.too_long()) return Error(target.base_url + " stream: " + *reader.too_long());
  // "[DONE]" or an error chunk stops the transfer from our side; the client
  // reports that as a cancellation, which it is not.
  // Once the stream began, a connection that breaks leaves a stream cut
  // short, told as one below.
  bool lost = false;
  if (!answer && !reader.stopped()) {
    if (!streaming) return std::move(answer).error();
    if (!connection_lost(answer.error()))
      return Error(target.base_url + " stream: " + answer.error().render());
    lost = true;
  }

  if (streaming || (answer && is_event_stream_answer(answer->status, answer->headers))) {
    if (reader.error()) return Error(target.base_url + " stream: " + *reader.error());
    if (!reader.ended())
      return Error(target.base_url + " stream: " + std::string(lost ? kConnectionLost : kCutOff));
    return read_chat_reply(finish_stream(reader.state()));
  }

  // A body that passes a bound fails like a stream that does, an error page
  // too.
  WholeAnswer read = read_whole_answer(whole.text(), AnswerKind::chat_completion, limits);
  whole.release();
  if (read.too_long) return Error(target.base_url + ": " + *read.too_long);
  const Json& body = read.body;
  if (answer->status >= 200 && answer->status <= 299) return read_chat_reply(body);
  std::string message;
  if (auto error = body.is_object() ? body.find("error") : body.end();
      error != body.end() && error->is_object() && error->contains("message") &&
      (*error)["message"].is_string()) {
    message = (*error)["message"].get<std::string>();
  } else {
    message = error_body_text(answer->status, body);
  }
  return Error(target.base_url + " " + std::to_string(answer->status) + ": " + message);
}

}  // namespace vorlen::providers
