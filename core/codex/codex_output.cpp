// Codex's arguments and the reading of its JSON-lines output.
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/codex/codex.h"

namespace vorlen::codex {

namespace {

using claude_code::count_of;
using claude_code::parse_output_json;
using claude_code::string_member;

constexpr std::size_t kFailureChars = 400;

constexpr std::string_view kDisabledFeatures[] = {
    "shell_tool",
    "shell_snapshot",
    "unified_exec",
    "unified_exec_tty",
    "write_stdin_approval",
    "code_mode",
    "code_mode_only",
    "js_repl",
    "js_repl_tools_only",
    "image_generation",
    "multi_agent",
    "multi_agent_v2",
    "apps",
    "plugins",
    "remote_plugin",
    "plugin_sharing",
    "browser_use",
    "browser_use_external",
    "browser_use_full_cdp_access",
    "in_app_browser",
    "in_app_local_automation",
    "computer_use",
    "view_image",
    "hooks",
    "tool_suggest",
    "skill_search",
    "skill_mcp_dependency_install",
    "workspace_dependencies",
    "goals",
};

constexpr std::string_view kEfforts[] = {"minimal", "low", "medium", "high", "xhigh"};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The item of an agent-message line of one of `types`, or null.
const Json* agent_message(const Json& v, std::string_view type_a, std::string_view type_b) {
  const std::string* type = string_member(v, "type");
  if (type == nullptr || (*type != type_a && *type != type_b)) return nullptr;
  auto item = v.find("item");
  if (item == v.end()) return nullptr;
  const std::string* item_type = string_member(*item, "type");
  if (item_type == nullptr || *item_type != "agent_message") return nullptr;
  return &*item;
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void push_codex_setting(std::vector<std::string>& args, std::string_view key,
                        std::string_view value) {
  args.emplace_back("-c");
  args.push_back(std::string(key) + "=" + std::string(value));
}

std::vector<std::string> codex_args(std::string_view model, const std::filesystem::path& folder,
                                    const std::optional<std::string>& effort,
                                    const std::optional<std::string>& thread, std::uint16_t port,
                                    const std::filesystem::path& instructions) {
  std::vector<std::string> a = {"exec",
                                "--json",
                                "--color",
                                "never",
                                "--skip-git-repo-check",
                                "--ignore-user-config",
                                "--ignore-rules",
                                "--sandbox",
                                "read-only",
                                "-C",
                                folder.string(),
                                "-c",
                                std::string(kKeyringSetting)};
  push_codex_setting(a, "approval_policy", json_quote("never"));
  push_codex_setting(a, "agents.max_depth", "0");
  push_codex_setting(a, "agents.max_threads", "1");
  push_codex_setting(a, "web_search", json_quote("disabled"));
  push_codex_setting(a, "model_instructions_file", json_quote(instructions.string()));
  push_codex_setting(a, "mcp_servers.dunmir.url",
                     json_quote("http://127.0.0.1:" + std::to_string(port) + "/mcp"));
  push_codex_setting(a, "mcp_servers.dunmir.bearer_token_env_var", json_quote("DUNMIR_MCP_TOKEN"));
  push_codex_setting(a, "mcp_servers.dunmir.default_tools_approval_mode", json_quote("approve"));
  push_codex_setting(a, "mcp_servers.dunmir.tool_timeout_sec", "900");
  if (effort &&
      std::find(std::begin(kEfforts), std::end(kEfforts), *effort) != std::end(kEfforts)) {
    push_codex_setting(a, "model_reasoning_effort", json_quote(*effort));
  }
  for (std::string_view feature : kDisabledFeatures) {
    a.emplace_back("--disable");
    a.emplace_back(feature);
  }
  while (model.starts_with("chatgpt:")) model.remove_prefix(8);
  if (!model.empty() && model != "default") {
    a.emplace_back("-m");
    a.emplace_back(model);
  }
  if (thread) {
    a.emplace_back("resume");
    a.push_back(*thread);
  }
  a.emplace_back("-");
  return a;
}

std::optional<std::string> codex_live_text(std::string_view line) {
  std::optional<Json> v = parse_output_json(trim(line));
  if (!v) return std::nullopt;
  const Json* item = agent_message(*v, "item.completed", "item.updated");
  if (item == nullptr) return std::nullopt;
  const std::string* text = string_member(*item, "text");
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

Status CodexFold::line(std::string_view line) {
  std::optional<Json> v = parse_output_json(trim(line));
  if (!v) return ok_status();
  const std::string* type = string_member(*v, "type");
  if (type == nullptr) return ok_status();
  if (*type == "thread.started") {
    const std::string* id = string_member(*v, "thread_id");
    thread_ = id ? *id : std::string();
  } else if (*type == "item.completed") {
    if (const Json* item = agent_message(*v, "item.completed", "item.completed")) {
      const std::string* text = string_member(*item, "text");
      if (text && text->size() > claude_code::kMaxCliText) {
        return claude_code::cli_stopped(claude_code::cli_text_too_long());
      }
      answer_ = text ? *text : std::string();
    }
  } else if (*type == "turn.completed") {
    auto usage = v->find("usage");
    const Json& u = usage == v->end() ? Json() : *usage;
    std::uint64_t input = count_of(u, "input_tokens");
    std::uint64_t cache = count_of(u, "cached_input_tokens");
    usage_ = providers::Usage{};
    usage_.input_tokens = cache > input ? 0 : input - cache;
    usage_.output_tokens = count_of(u, "output_tokens");
    usage_.cache_read_tokens = cache;
  } else if (*type == "error") {
    const std::string* message = string_member(*v, "message");
    if (!error_ && message) error_ = *message;
  } else if (*type == "turn.failed") {
    auto err = v->find("error");
    const std::string* message = err == v->end() ? nullptr : string_member(*err, "message");
    error_ = message ? *message : std::string("the turn failed");
  }
  return ok_status();
}

Result<CliReply> CodexFold::finish(std::string_view, std::string_view err) {
  if (!answer_.empty()) return CliReply{answer_, thread_, usage_, 0};
  std::string message = error_               ? *error_
                        : !trim(err).empty() ? std::string(err)
                                             : std::string("no answer");
  std::string lower = lower_ascii(message);
  if (message.find("401") != std::string::npos ||
      message.find("Unauthorized") != std::string::npos ||
      lower.find("log in") != std::string::npos || lower.find("login") != std::string::npos) {
    return Error(std::string(kCodexSignInExpired));
  }
  return Error("ChatGPT (Codex): " + clip_chars(message, kFailureChars));
}

Result<CliReply> read_codex_output(std::string_view out, std::string_view err) {
  CodexFold fold;
  return claude_code::fold_whole_output(fold, out, err);
}

}  // namespace vorlen::codex
