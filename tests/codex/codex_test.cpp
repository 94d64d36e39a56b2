// Codex's arguments, live text and output reading.
#include "core/codex/codex.h"

#include <gtest/gtest.h>

#include "tests/claude_code/reply_expect.h"

namespace vorlen::codex {
namespace {

using cli_testing::expect_reply;

const std::vector<std::string> kFeatures = {"shell_tool",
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
                                            "goals"};

std::vector<std::string> expected_args(const std::optional<std::string>& effort_setting,
                                       const std::vector<std::string>& model,
                                       const std::vector<std::string>& tail) {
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
                                "/data/accounts/chatgpt/7",
                                "-c",
                                "cli_auth_credentials_store=\"keyring\"",
                                "-c",
                                "approval_policy=\"never\"",
                                "-c",
                                "agents.max_depth=0",
                                "-c",
                                "agents.max_threads=1",
                                "-c",
                                "web_search=\"disabled\"",
                                "-c",
                                "model_instructions_file=\"/data/accounts/chatgpt/7/system.md\"",
                                "-c",
                                "mcp_servers.dunmir.url=\"http://127.0.0.1:5000/mcp\"",
                                "-c",
                                "mcp_servers.dunmir.bearer_token_env_var=\"DUNMIR_MCP_TOKEN\"",
                                "-c",
                                "mcp_servers.dunmir.default_tools_approval_mode=\"approve\"",
                                "-c",
                                "mcp_servers.dunmir.tool_timeout_sec=900"};
  if (effort_setting) {
    a.push_back("-c");
    a.push_back("model_reasoning_effort=" + *effort_setting);
  }
  for (const std::string& f : kFeatures) {
    a.push_back("--disable");
    a.push_back(f);
  }
  a.insert(a.end(), model.begin(), model.end());
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

TEST(CodexArgs, ByModelEffortAndThread) {
  struct Case {
    std::string model;
    std::optional<std::string> effort;
    std::optional<std::string> thread;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"chatgpt:default", "low", std::nullopt, expected_args("\"low\"", {}, {"-"})},
      {"chatgpt:", std::nullopt, "th-1", expected_args(std::nullopt, {}, {"resume", "th-1", "-"})},
      {"chatgpt:chatgpt:gpt-9", "High", std::nullopt,
       expected_args(std::nullopt, {"-m", "gpt-9"}, {"-"})},
      {"chatgpt:gpt-9", "xhigh", std::nullopt, expected_args("\"xhigh\"", {"-m", "gpt-9"}, {"-"})},
      {"chatgpt:gpt-9", "turbo", std::nullopt, expected_args(std::nullopt, {"-m", "gpt-9"}, {"-"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex_args(c.model, "/data/accounts/chatgpt/7", c.effort, c.thread, 5000,
                         "/data/accounts/chatgpt/7/system.md"),
              c.expected)
        << c.model;
  }
}

TEST(CodexArgs, JsonQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"C:\\Users\\h\\system.md", "\"C:\\\\Users\\\\h\\\\system.md\""},
      {"a\"b", "\"a\\\"b\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"caf\xC3\xA9 /", "\"caf\xC3\xA9 /\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_quote(in), out) << in;
}

TEST(CodexOutput, LiveText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"type":"item.updated","item":{"type":"agent_message","text":"Work"}})", "Work"},
      {R"( {"type":"item.completed","item":{"type":"agent_message","text":"Done"}} )", "Done"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":""}})", std::nullopt},
      {R"({"type":"item.completed","item":{"type":"reasoning","text":"hm"}})", std::nullopt},
      {R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& [line, text] : cases) EXPECT_EQ(codex_live_text(line), text) << line;
}

std::string msg(const std::string& text) {
  return R"({"type":"item.completed","item":{"type":"agent_message","text":")" + text + "\"}}";
}

TEST(CodexOutput, RepliesAndFailures) {
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    std::string err;
    std::string expected;  // "!" + failure text, else the answer
  };
  const Case cases[] = {
      {"the answer stands despite a later failure",
       {msg("Answer"), R"({"type":"turn.failed"})"},
       "",
       "Answer"},
      {"the last of two messages", {msg("one"), msg("two")}, "", "two"},
      {"an update alone is no answer",
       {R"({"type":"item.updated","item":{"type":"agent_message","text":"x"}})"},
       "",
       "!ChatGPT (Codex): no answer"},
      {"the first error stays",
       {R"({"type":"error","message":"first"})", R"({"type":"error","message":"second"})"},
       "",
       "!ChatGPT (Codex): first"},
      {"a turn failure replaces it",
       {R"({"type":"error","message":"first"})",
        R"({"type":"turn.failed","error":{"message":"bad turn"}})"},
       "",
       "!ChatGPT (Codex): bad turn"},
      {"a turn failure without a message",
       {R"({"type":"turn.failed"})"},
       "",
       "!ChatGPT (Codex): the turn failed"},
      {"an empty failure message counts",
       {R"({"type":"turn.failed","error":{"message":""}})"},
       "oops",
       "!ChatGPT (Codex): "},
      {"standard error when nothing was recorded",
       {},
       "  stderr words\n",
       "!ChatGPT (Codex):   stderr words\n"},
      {"401 sends the human to sign in",
       {R"({"type":"error","message":"HTTP 401"})"},
       "",
       "!" + std::string(kCodexSignInExpired)},
      {"Unauthorized too", {}, "Unauthorized", "!" + std::string(kCodexSignInExpired)},
      {"LOGIN in any case",
       {R"({"type":"error","message":"Please LOGIN again"})"},
       "",
       "!" + std::string(kCodexSignInExpired)},
      {"unauthorized in lower case is no sign-in text",
       {R"({"type":"error","message":"unauthorized"})"},
       "",
       "!ChatGPT (Codex): unauthorized"},
  };
  for (const Case& c : cases) {
    std::string out;
    for (const std::string& l : c.lines) out += l + "\n";
    auto r = read_codex_output(out, c.err);
    expect_reply(r, c.expected, c.what);
  }
}

TEST(CodexOutput, ThreadAndUsage) {
  std::string out =
      "{\"type\":\"thread.started\",\"thread_id\":\"th-77\"}\r\n" + msg("hi") + "\n" +
      R"({"type":"turn.completed","usage":{"input_tokens":5,"cached_input_tokens":1,"output_tokens":2}})" +
      "\n" +
      R"({"type":"turn.completed","usage":{"input_tokens":1000,"cached_input_tokens":1200,"output_tokens":7}})";
  auto r = read_codex_output(out, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (CliReply{"hi", "th-77", {0, 7, 1200, 0}, 0}));

  auto no_thread = read_codex_output(R"({"type":"thread.started","thread_id":4})"
                                     "\n" +
                                         msg("x"),
                                     "");
  ASSERT_TRUE(no_thread.ok());
  EXPECT_EQ(no_thread->session_id, "");
}

}  // namespace
}  // namespace vorlen::codex
