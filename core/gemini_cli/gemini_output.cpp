// Gemini CLI's settings, arguments and output readers.
#include "core/base/hex.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/gemini_cli/gemini_cli.h"
#include "core/providers/reply_limits.h"

namespace vorlen::gemini_cli {

namespace {

using claude_code::parse_output_json;
using claude_code::string_member;

constexpr std::size_t kFailureChars = 400;
// The single-object output is read whole, up to the bound of one answer.
constexpr std::size_t kMaxJsonOutput = providers::kMaxReplyBytes;

constexpr std::string_view kExcludedTools[] = {
    "run_shell_command", "glob",           "grep_search",       "list_directory",  "read_file",
    "read_many_files",   "write_file",     "replace",           "ask_user",        "write_todos",
    "save_memory",       "activate_skill", "get_internal_docs", "enter_plan_mode", "exit_plan_mode",
    "google_web_search", "web_fetch",
};

// A count: a non-negative integer, else none.
std::optional<std::uint64_t> count(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Json gemini_settings(std::uint16_t port, std::string_view token) {
  Json exclude = Json::array();
  for (std::string_view t : kExcludedTools) exclude.push_back(t);
  Json dunmir = {
      {"headers", Json{{"Authorization", "Bearer " + std::string(token)}}},
      {"httpUrl", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
      {"timeout", 900000},
      {"trust", true},
  };
  return Json{
      {"admin", Json{{"extensions", Json{{"enabled", false}}}}},
      {"context", Json{{"fileName", Json::array({"DUNMIR-NO-CONTEXT.md"})}}},
      {"general", Json{{"enableAutoUpdate", false}}},
      {"hooksConfig", Json{{"enabled", false}}},
      {"mcp", Json{{"allowed", Json::array({"dunmir"})}}},
      {"mcpServers", Json{{"dunmir", std::move(dunmir)}}},
      {"privacy", Json{{"usageStatisticsEnabled", false}}},
      {"skills", Json{{"enabled", false}}},
      {"tools",
       Json{{"core", Json::array({"dunmir-no-built-in-tools"})}, {"exclude", std::move(exclude)}}},
  };
}

std::string new_session_id() {
  auto bytes = random_bytes(16);
  std::string b = bytes ? bytes.take() : std::string(16, '\0');
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::vector<std::string> gemini_args(std::string_view model, bool resume, std::string_view session,
                                     std::string_view format) {
  // No prompt among them: it comes on standard input (see launch_gemini_cli).
  std::vector<std::string> a = {
      "--output-format", std::string(format), "--skip-trust", "--allowed-mcp-server-names",
      "dunmir",          "--approval-mode",   "default"};
  while (model.starts_with("gemini:")) model.remove_prefix(7);
  if (!model.empty() && model != "default") {
    a.emplace_back("--model");
    a.emplace_back(model);
  }
  a.emplace_back(resume ? "--resume" : "--session-id");
  a.emplace_back(session);
  return a;
}

bool gemini_live_text(std::string_view line, std::string& buffer) {
  std::optional<Json> v = parse_output_json(trim(line));
  if (!v) return false;
  const std::string* type = string_member(*v, "type");
  if (type == nullptr) return false;
  if (*type == "tool_use") {
    buffer.clear();
    return false;
  }
  const std::string* role = string_member(*v, "role");
  if (*type != "message" || role == nullptr || *role != "assistant") return false;
  const std::string* content = string_member(*v, "content");
  std::string text = content ? *content : std::string();
  auto delta = v->find("delta");
  if (delta != v->end() && delta->is_boolean() && delta->get<bool>()) {
    buffer += text;
  } else {
    buffer = text;
  }
  return !text.empty();
}

providers::Usage gemini_usage(const Json& stats) {
  providers::Usage u;
  auto models = stats.is_object() ? stats.find("models") : stats.end();
  if (stats.is_object() && models != stats.end() && models->is_object()) {
    for (const auto& [name, entry] : models->items()) {
      (void)name;
      auto tokens_it = entry.is_object() ? entry.find("tokens") : entry.end();
      const Json& t = entry.is_object() && tokens_it != entry.end() ? *tokens_it : Json();
      std::optional<std::uint64_t> prompt = count(t, "prompt");
      if (!prompt) prompt = count(t, "input");
      std::uint64_t cached = count(t, "cached").value_or(0);
      std::optional<std::uint64_t> candidates = count(t, "candidates");
      if (!candidates) candidates = count(t, "output");
      std::uint64_t thoughts = count(t, "thoughts").value_or(0);
      if (prompt && *prompt >= cached) u.input_tokens += *prompt - cached;
      u.output_tokens += candidates.value_or(0) + thoughts;
      u.cache_read_tokens += cached;
    }
    return u;
  }
  std::uint64_t cached = count(stats, "cached").value_or(0);
  std::optional<std::uint64_t> input = count(stats, "input_tokens");
  u.input_tokens = input && *input >= cached ? *input - cached : 0;
  u.output_tokens = count(stats, "output_tokens").value_or(0);
  u.cache_read_tokens = cached;
  return u;
}

std::string gemini_error(std::string_view message, const Json& code) {
  // Only an integer counts: a fractional number is never that code.
  bool code_41 = code.is_number_integer() && code == 41;
  std::string lower = lower_ascii(message);
  if (code_41 || lower.find("auth") != std::string::npos ||
      lower.find("sign in") != std::string::npos || lower.find("login") != std::string::npos) {
    return std::string(kGeminiSignInExpired);
  }
  return "Gemini: " + clip_chars(message, kFailureChars);
}

std::string gemini_failed(std::string_view err, std::string_view out) {
  std::string_view said = trim(err).empty() ? out : err;
  return "Gemini failed: " + clip_chars(said, kFailureChars);
}

Status GeminiStreamFold::line(std::string_view line) {
  std::optional<Json> v = parse_output_json(trim(line));
  if (!v) return ok_status();
  gemini_live_text(line, live_);
  if (live_.size() > claude_code::kMaxCliText) {
    return claude_code::cli_stopped(claude_code::cli_text_too_long());
  }
  const std::string* type = string_member(*v, "type");
  if (type == nullptr) return ok_status();
  if (*type == "init") {
    const std::string* id = string_member(*v, "session_id");
    session_ = id ? *id : std::string();
  } else if (*type == "message") {
    const std::string* role = string_member(*v, "role");
    const std::string* content = string_member(*v, "content");
    if (role && *role == "assistant" && content) {
      if (content->size() > claude_code::kMaxCliText - whole_.size()) {
        return claude_code::cli_stopped(claude_code::cli_text_too_long());
      }
      whole_ += *content;
    }
  } else if (*type == "error") {
    const std::string* severity = string_member(*v, "severity");
    if (severity && *severity == "warning") return ok_status();
    if (!error_) {
      const std::string* message = string_member(*v, "message");
      error_ = std::make_pair(message ? *message : std::string("the run failed"), Json());
    }
  } else if (*type == "result") {
    const std::string* status = string_member(*v, "status");
    if (status && *status == "error") {
      auto err = v->find("error");
      const Json& e = err == v->end() ? Json() : *err;
      const std::string* message = string_member(e, "message");
      auto code = e.is_object() ? e.find("code") : e.end();
      error_ = std::make_pair(message ? *message : std::string("the run failed"),
                              e.is_object() && code != e.end() ? *code : Json());
    }
    auto stats = v->find("stats");
    usage_ = gemini_usage(stats == v->end() ? Json() : *stats);
    result_seen_ = true;
  }
  return ok_status();
}

Result<CliReply> GeminiStreamFold::finish(std::string_view out, std::string_view err) {
  if (error_) return Error(gemini_error(error_->first, error_->second));
  if (!result_seen_) return Error(gemini_failed(err, out));
  CliReply r;
  r.text = trim(live_).empty() ? whole_ : live_;
  r.session_id = session_;
  r.usage = usage_;
  return r;
}

Status GeminiJsonFold::line(std::string_view line) {
  if (!started_) {
    std::size_t brace = line.find('{');
    if (brace == std::string_view::npos) return ok_status();
    started_ = true;
    line.remove_prefix(brace);
  }
  if (line.size() + 1 > kMaxJsonOutput - text_.size()) {
    std::string().swap(text_);
    return claude_code::cli_stopped(providers::reply_too_long(providers::ReplyLimits{}));
  }
  text_.append(line);
  text_ += '\n';
  return ok_status();
}

Result<CliReply> GeminiJsonFold::finish(std::string_view out, std::string_view err) {
  std::optional<Json> v = parse_output_json(trim(text_));
  if (!v) return Error(gemini_failed(err, out));
  auto e = v->is_object() ? v->find("error") : v->end();
  if (v->is_object() && e != v->end()) {
    if (const std::string* message = string_member(*e, "message")) {
      auto code = e->is_object() ? e->find("code") : e->end();
      return Error(gemini_error(*message, e->is_object() && code != e->end() ? *code : Json()));
    }
  }
  CliReply r;
  if (const std::string* response = string_member(*v, "response")) {
    if (response->size() > claude_code::kMaxCliText) {
      return Error::wrap(std::string(label()),
                         claude_code::cli_stopped(claude_code::cli_text_too_long()));
    }
    r.text = *response;
  }
  if (const std::string* session = string_member(*v, "session_id")) r.session_id = *session;
  auto stats = v->is_object() ? v->find("stats") : v->end();
  r.usage = gemini_usage(v->is_object() && stats != v->end() ? *stats : Json());
  return r;
}

Result<CliReply> read_gemini_stream(std::string_view out, std::string_view err) {
  GeminiStreamFold fold;
  return claude_code::fold_whole_output(fold, out, err);
}

Result<CliReply> read_gemini_json(std::string_view out, std::string_view err) {
  GeminiJsonFold fold;
  return claude_code::fold_whole_output(fold, out, err);
}

}  // namespace vorlen::gemini_cli
