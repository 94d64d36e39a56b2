// Claude Code's stream-json output: the live text and the final result.
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/claude_code/claude_code.h"

namespace vorlen::claude_code {

namespace {

constexpr std::size_t kFailureChars = 400;

// Whether a parsed line is the run's result line.
bool is_result_line(const Json& v) {
  if (!v.is_object()) return false;
  auto type = v.find("type");
  if (type != v.end()) return type->is_string() && *type == "result";
  return v.contains("result") || v.contains("is_error");
}

}  // namespace

bool claude_stream_text(std::string_view line, std::string& running) {
  std::optional<Json> v = parse_output_json(line);
  if (!v) return false;
  const std::string* type = string_member(*v, "type");
  if (type == nullptr || *type != "stream_event") return false;
  auto event = v->find("event");
  if (event == v->end()) return false;
  const std::string* kind = string_member(*event, "type");
  if (kind == nullptr) return false;
  if (*kind == "message_start") {
    running.clear();
    return false;
  }
  if (*kind != "content_block_delta") return false;
  auto delta = event->find("delta");
  if (delta == event->end()) return false;
  const std::string* delta_type = string_member(*delta, "type");
  if (delta_type == nullptr || *delta_type != "text_delta") return false;
  if (const std::string* text = string_member(*delta, "text")) running += *text;
  return true;
}

Status ClaudeResultFold::line(std::string_view line) {
  if (result_) return ok_status();  // the first result line counts
  std::optional<Json> v = parse_output_json(trim(line));
  if (!v || !is_result_line(*v)) return ok_status();
  if (const std::string* text = string_member(*v, "result"); text && text->size() > kMaxCliText) {
    return cli_stopped(cli_text_too_long());
  }
  result_ = std::move(*v);
  return ok_status();
}

Result<CliReply> ClaudeResultFold::finish(std::string_view out, std::string_view err) {
  if (!result_) {
    std::string_view said = trim(err).empty() ? out : err;
    return Error("Claude Code failed: " + clip_chars(said, kFailureChars));
  }
  const Json& r = *result_;
  const std::string* result_text = string_member(r, "result");
  std::string text = result_text ? *result_text : std::string();
  auto is_error = r.find("is_error");
  if (is_error != r.end() && is_error->is_boolean() && is_error->get<bool>()) {
    auto status = r.find("api_error_status");
    bool status_401 = status != r.end() && status->is_number_integer() && *status == 401;
    if (status_401 || text.find("authenticate") != std::string::npos) {
      return Error(std::string(kClaudeSignInExpired));
    }
    return Error("Claude Code: " + clip_chars(text, kFailureChars));
  }
  CliReply reply;
  reply.text = std::move(text);
  if (const std::string* session = string_member(r, "session_id")) reply.session_id = *session;
  if (auto usage = r.find("usage"); usage != r.end()) {
    reply.usage.input_tokens = count_of(*usage, "input_tokens");
    reply.usage.output_tokens = count_of(*usage, "output_tokens");
    reply.usage.cache_read_tokens = count_of(*usage, "cache_read_input_tokens");
    reply.usage.cache_creation_tokens = count_of(*usage, "cache_creation_input_tokens");
  }
  if (auto cost = r.find("total_cost_usd"); cost != r.end() && cost->is_number()) {
    reply.cost = cost->get<double>();
  }
  return reply;
}

Result<CliReply> claude_final_result(std::string_view out, std::string_view err) {
  ClaudeResultFold fold;
  return fold_whole_output(fold, out, err);
}

}  // namespace vorlen::claude_code
