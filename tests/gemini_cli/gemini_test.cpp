// Gemini CLI's settings, arguments, live text, output readers, token
// counts and failure texts.
#include <gtest/gtest.h>

#include <regex>

#include "core/gemini_cli/gemini_cli.h"
#include "tests/claude_code/reply_expect.h"

namespace vorlen::gemini_cli {
namespace {

using cli_testing::expect_reply;

TEST(GeminiSettings, TheFileByteForByte) {
  EXPECT_EQ(
      json_text(gemini_settings(4242, "tok")),
      R"({"admin":{"extensions":{"enabled":false}},"context":{"fileName":["DUNMIR-NO-CONTEXT.md"]},)"
      R"("general":{"enableAutoUpdate":false},"hooksConfig":{"enabled":false},"mcp":{"allowed":["dunmir"]},)"
      R"("mcpServers":{"dunmir":{"headers":{"Authorization":"Bearer tok"},"httpUrl":"http://127.0.0.1:4242/mcp","timeout":900000,"trust":true}},)"
      R"("privacy":{"usageStatisticsEnabled":false},"skills":{"enabled":false},)"
      R"("tools":{"core":["dunmir-no-built-in-tools"],"exclude":["run_shell_command","glob","grep_search","list_directory","read_file","read_many_files","write_file","replace","ask_user","write_todos","save_memory","activate_skill","get_internal_docs","enter_plan_mode","exit_plan_mode","google_web_search","web_fetch"]}})");
}

TEST(GeminiArgs, ByModelAndSession) {
  struct Case {
    std::string model;
    bool resume;
    std::string format;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> common = {"--skip-trust", "--allowed-mcp-server-names", "dunmir",
                                           "--approval-mode", "default"};
  auto with = [&](std::string format, std::vector<std::string> tail) {
    std::vector<std::string> a = {"--output-format", format};
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const Case cases[] = {
      {"gemini:default", false, "json", with("json", {"--session-id", "S"})},
      {"gemini:", false, "stream-json", with("stream-json", {"--session-id", "S"})},
      {"gemini:gemini:pro-3", true, "json", with("json", {"--model", "pro-3", "--resume", "S"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini_args(c.model, c.resume, "S", c.format), c.expected) << c.model;
  }
}

TEST(GeminiArgs, FreshSessionIdsAreVersionFourUuids) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = new_session_id();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, new_session_id());
}

TEST(GeminiOutput, LiveText) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> sent;
  };
  const std::string a = R"({"type":"message","role":"assistant","content":"A","delta":true})";
  const std::string b = R"({"type":"message","role":"assistant","content":"B","delta":true})";
  const std::string whole = R"({"type":"message","role":"assistant","content":"C"})";
  const std::string tool = R"({"type":"tool_use","tool_name":"x"})";
  const Case cases[] = {
      {{a, b}, {"A", "AB"}},
      {{a, b, whole}, {"A", "AB", "C"}},
      {{a, tool, b}, {"A", "B"}},
      {{R"({"type":"message","role":"user","content":"me"})", "junk"}, {}},
      {{R"({"type":"message","role":"assistant","content":""})"}, {}},
  };
  for (const Case& c : cases) {
    std::string buffer;
    std::vector<std::string> sent;
    for (const std::string& l : c.lines) {
      if (gemini_live_text(l, buffer)) sent.push_back(buffer);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

const std::string kInit = R"({"type":"init","session_id":"g-1"})";
std::string assistant(const std::string& text) {
  return R"({"type":"message","role":"assistant","content":")" + text + "\"}";
}
const std::string kTool = R"({"type":"tool_use","tool_name":"dunmir__x"})";
const std::string kResult =
    R"({"type":"result","status":"success","stats":{"input_tokens":50,"output_tokens":5,"cached":10}})";

TEST(GeminiOutput, StreamedReplies) {
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    std::string err;
    std::string expected;  // "!" + failure text, else the answer
  };
  const Case cases[] = {
      {"the message after the tool call",
       {kInit, assistant("A"), kTool, assistant("B"), kResult},
       "",
       "B"},
      {"without it, the whole assistant text", {kInit, assistant("A"), kTool, kResult}, "", "A"},
      {"a warning is no error",
       {R"({"type":"error","severity":"warning","message":"slow"})", assistant("ok"), kResult},
       "",
       "ok"},
      {"an error event, even with a result",
       {R"({"type":"error","message":"quota exceeded"})", kResult},
       "",
       "!Gemini: quota exceeded"},
      {"LOGIN in capitals is the sign-in text",
       {R"({"type":"error","message":"LOGIN required"})"},
       "",
       "!" + std::string(kGeminiSignInExpired)},
      {"a failed result with code 41",
       {R"({"type":"result","status":"error","error":{"message":"nope","code":41}})"},
       "",
       "!" + std::string(kGeminiSignInExpired)},
      {"a failed result with code 41.5",
       {R"({"type":"result","status":"error","error":{"message":"nope","code":41.5}})"},
       "",
       "!Gemini: nope"},
      {"no result and a quiet error stream quotes the output",
       {kInit, assistant("half")},
       " ",
       "!Gemini failed: " + kInit + "\n" + assistant("half") + "\n"},
      {"no result quotes the error stream", {}, "crashed", "!Gemini failed: crashed"},
  };
  for (const Case& c : cases) {
    std::string out;
    for (const std::string& l : c.lines) out += l + "\n";
    auto r = read_gemini_stream(out, c.err);
    expect_reply(r, c.expected, c.what);
  }
  auto r = read_gemini_stream(kInit + "\n" + assistant("A") + "\n" + kResult, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (CliReply{"A", "g-1", {40, 5, 10, 0}, 0}));
}

TEST(GeminiOutput, SingleObject) {
  struct Case {
    std::string out, err;
    std::string expected;
  };
  const Case cases[] = {
      {"Loaded cached credentials.\n{\"response\":\"Hi\",\"session_id\":\"g-2\"}\n", "", "Hi"},
      {"{\"response\":5}", "", ""},
      {"{\"error\":{\"message\":\"Auth failed\",\"code\":1}}", "",
       "!" + std::string(kGeminiSignInExpired)},
      {"{\"error\":{\"message\":\"boom\"}}", "", "!Gemini: boom"},
      {"no json here", "", "!Gemini failed: no json here"},
      {"{ broken", "  ", "!Gemini failed: { broken"},
  };
  for (const Case& c : cases) {
    auto r = read_gemini_json(c.out, c.err);
    expect_reply(r, c.expected, c.out);
  }
  auto r = read_gemini_json("x {\"response\":\"Hi\",\"session_id\":\"g-2\"}", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->session_id, "g-2");
}

TEST(GeminiOutput, TokenCounts) {
  struct Case {
    std::string stats;
    providers::Usage expected;
  };
  const Case cases[] = {
      {R"({"models":{"a":{"tokens":{"prompt":100,"cached":40,"candidates":5,"thoughts":2}},"b":{"tokens":{"prompt":100,"cached":40,"candidates":5}}}})",
       {120, 12, 80, 0}},
      {R"({"models":{"a":{"tokens":{"input":10,"output":3}}}})", {10, 3, 0, 0}},
      {R"({"models":{"a":{"tokens":{"prompt":5,"cached":9}}}})", {0, 0, 9, 0}},
      {R"({"models":{}})", {0, 0, 0, 0}},
      {R"({"input_tokens":30,"output_tokens":4,"cached":10})", {20, 4, 10, 0}},
      {R"({"input_tokens":3,"cached":10})", {0, 0, 10, 0}},
      {R"({"input_tokens":-3,"output_tokens":1.5})", {0, 0, 0, 0}},
      {"null", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(gemini_usage(Json::parse(c.stats)), c.expected) << c.stats;
}

TEST(GeminiOutput, ErrorTexts) {
  EXPECT_EQ(gemini_error("Please sign in", Json()), kGeminiSignInExpired);
  EXPECT_EQ(gemini_error("x", Json(41)), kGeminiSignInExpired);
  EXPECT_EQ(gemini_error("x", Json("41")), "Gemini: x");
  EXPECT_EQ(gemini_error(std::string(401, 'y'), Json()),
            "Gemini: " + std::string(400, 'y') + " \xE2\x80\xA6");
  EXPECT_EQ(gemini_failed("", "out"), "Gemini failed: out");
}

}  // namespace
}  // namespace vorlen::gemini_cli
