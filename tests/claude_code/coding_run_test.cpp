// Whole turns through the coding-agent programs, with stand-ins in their
// place: the human says something, the Mayor's program is started with its
// arguments and environment, calls a tool back through the local endpoint
// with its token, answers; the answer, the tool call, the program's session
// and the cost are stored. Then the failures: the time limit, stopping a
// run, a spent allowance.
#include "core/claude_code/coding_run.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include "core/accounts/accounts.h"
#include "core/agents/states.h"
#include "core/chat/install.h"
#include "core/claude_code/claude_code.h"
#include "core/claude_code/mcp.h"
#include "core/codex/codex.h"
#include "core/db/kv.h"
#include "core/gemini_cli/gemini_cli.h"
#include "core/rpc/chat_ops.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/agents/engine_fixture.h"
#include "tests/claude_code/cli_fixture.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen::claude_code {
namespace {

using namespace cli_testing;
using agents::testing::Engine;
using agents::testing::must;
using sandbox::testing_support::process_gone;

Result<Json> op(Engine& e, std::string_view request) {
  auto rpc = read_rpc_text(request);
  if (!rpc) return rpc.error();
  return rpc::dispatch_rpc(e.state, rpc.take());
}

// A tool the programs call back: "echo" gives back its "text".
void install_echo_tool() {
  agents::ToolServices s;
  s.catalogue = [](const db::Agent&) {
    return std::vector<providers::ToolSpec>{{"echo", "Echo", Json{{"type", "object"}}}};
  };
  s.run_tool = [](const std::shared_ptr<CoreState>&, const db::Agent&, std::string_view,
                  const Json& input, const std::vector<std::int64_t>&,
                  const CancelToken&) -> Result<tools::ToolOutput> {
    return tools::ToolOutput{input.value("text", std::string()), std::nullopt, false};
  };
  agents::set_tool_services(std::move(s));
}

Json out(const Json& v) { return Json{{"out", json_text(v)}}; }
Json call_echo(const std::string& text) {
  return Json{{"mcp",
               {{"method", "tools/call"},
                {"params", {{"name", "echo"}, {"arguments", {{"text", text}}}}}}}};
}

// The engine with the Mayor on `model`, the programs installed into it, and
// a home of the test's own.
struct Turns {
  CliHome home;
  ScopedEnv anthropic{"ANTHROPIC_API_KEY", "sk-ant-secret"};
  ScopedEnv openai{"OPENAI_API_KEY", "sk-openai-secret"};
  Engine e;
  std::int64_t session = 0;

  explicit Turns(const std::string& model, const std::string& settings = "daily_budget = 5.0\n")
      : e(settings) {
    accounts::install_coding_agents();
    chat::install_chat();
    install_echo_tool();
    set_cli_run_limit(kCliRunLimit);
    codex::set_codex_status_timings({});
    e.sql("UPDATE agents SET model='" + model + "' WHERE id=" + std::to_string(e.mayor));
    {
      auto db = e.state->lock_db();
      session = must(db::current_session(*db, e.mayor));
    }
  }
  ~Turns() {
    set_cli_run_limit(kCliRunLimit);
    rpc::set_chat_ops({});
  }

  StandIn stand_in(const std::string& name, const char* var, const Json& plan) {
    StandIn s(home.root() / "programs" / name, plan);
    ::setenv(var, s.path.c_str(), 1);
    return s;
  }

  void say(const std::string& text) { must(op(e, R"({"op":"say","text":")" + text + "\"}")); }
  std::vector<Event> turn() { return e.until_turn_ends(e.mayor); }

  std::optional<std::string> kv(const std::string& key) {
    auto db = e.state->lock_db();
    return must(db::kv_get(*db, key));
  }

  // What the endpoint answers a ping carrying `token` now.
  unsigned ping_status(const std::string& token) {
    McpHttpRequest r;
    r.method = "POST";
    r.path = "/mcp";
    r.content_type = "application/json";
    r.authorization = "Bearer " + token;
    r.body = R"({"id":1,"method":"ping"})";
    return handle_mcp_http(e.state, r).status;
  }

  // The error of the fault the failed turn raised for the human.
  std::string fault() {
    e.wait_until([&] {
      return e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'") == 1;
    });
    return e.value<std::string>(
        "SELECT json_extract(detail, '$.error') FROM petitions WHERE kind='fault'");
  }

  // Checks that the agent's last stored message is the answer `text`, and
  // that the person is shown it as the agent's text: in a "chat" event of
  // `events`, and in the chat the `chat` operation lists (what a reload, a
  // restart or a phone reads).
  void expect_answer_shown(const std::vector<Event>& events, const std::string& text) {
    const db::Message answer = e.messages_of(e.mayor).back();
    ASSERT_EQ(answer.role, "assistant");
    EXPECT_EQ(answer.kind, "assistant");
    ASSERT_EQ(answer.text, text);
    const Json shown = {{"id", std::to_string(answer.id) + ":0"},
                        {"at", answer.created_at},
                        {"kind", "text"},
                        {"peer", nullptr},
                        {"text", text},
                        {"is_error", false}};
    auto holds = [&](const Json& items) {
      return std::find(items.begin(), items.end(), shown) != items.end();
    };
    bool announced = false;
    for (const Event& ev : events) {
      if (ev.type() == "chat" && holds(ev.json["items"])) {
        EXPECT_FALSE(announced) << "announced twice";
        announced = true;
      }
    }
    EXPECT_TRUE(announced) << "no chat event showed " << shown.dump();
    Json view = must(op(e, R"({"op":"chat","agent_id":)" + std::to_string(e.mayor) + "}"));
    EXPECT_TRUE(holds(view["items"])) << "the chat does not show " << view.dump();
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const db::Message& m : e.messages_of(e.mayor)) {
      if (m.blocks.empty() || m.blocks[0].as<Block::Text>()) {
        out.push_back(m.role + ":" + m.text);
      } else if (m.blocks[0].as<Block::ToolUse>()) {
        out.push_back("tool_use");
      } else if (const auto* r = m.blocks[0].as<Block::ToolResult>()) {
        out.push_back("tool_result:" + r->content);
      }
    }
    return out;
  }
};

const std::vector<std::string> kReducedNames = {"PATH", "HOME",   "USER",     "LOGNAME", "TMPDIR",
                                                "LANG", "LC_ALL", "LC_CTYPE", "SHELL"};

bool only_names(const Json& start, std::vector<std::string> allowed) {
  for (const std::string& n : env_names(start)) {
    if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) {
      ADD_FAILURE() << "the child saw " << n;
      return false;
    }
  }
  return true;
}

TEST(CodingRun, ClaudeCodeAnswersCallsAToolAndResumesItsSession) {
  Turns t("claude-code:sonnet");
  const Json result = {{"type", "result"},
                       {"result", "Hello there"},
                       {"session_id", "cc-sess-1"},
                       {"total_cost_usd", 0.125},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
  StandIn claude =
      t.stand_in("claude", "VORLEN_CLAUDE",
                 {{"-p",
                   {{{"stdin_all", true}},
                    out({{"type", "stream_event"}, {"event", {{"type", "message_start"}}}}),
                    out({{"type", "stream_event"},
                         {"event",
                          {{"type", "content_block_delta"},
                           {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}}}),
                    call_echo("hi"),
                    out(result)}}});

  ::testing::internal::CaptureStderr();
  std::vector<Event> events;
  {
    ScopedEnv trace("VORLEN_TRACE", "");
    t.say("hello");
    events = t.turn();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[call] mayor claude-code:sonnet (plan) in=10 out=5 cache_read=0 "
                     "cache_write=0 api_equivalent=$0.1250\n"),
            std::string::npos)
      << err;

  auto starts = claude.starts();
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> args = args_of(starts[0]);
  ASSERT_GE(args.size(), 23u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_EQ(args[6], "sonnet");
  // What the person says and the system prompt stay off the arguments,
  // which every user of this computer can read: the prompt comes on
  // standard input, the system prompt in a file of the person's own.
  for (const std::string& arg : args) {
    EXPECT_EQ(arg.find("hello"), std::string::npos) << arg;
  }
  std::vector<Json> records = claude.records();
  auto prompt = std::find_if(records.begin(), records.end(),
                             [](const Json& r) { return r.contains("stdin_all"); });
  ASSERT_NE(prompt, records.end());
  EXPECT_TRUE((*prompt)["stdin_all"].get<std::string>().starts_with("[from the human] hello"));
  EXPECT_EQ(args[7], "--system-prompt-file");
  const std::string system = starts[0]["system"];
  EXPECT_EQ(args[8], system);
  EXPECT_EQ(fs::path(system).parent_path(), t.home.tmp());
  EXPECT_EQ(starts[0]["system_mode"], 0600);
  const std::string system_text = starts[0]["system_text"];
  EXPECT_FALSE(system_text.empty());
  for (const std::string& arg : args) EXPECT_EQ(arg.find(system_text), std::string::npos);
  EXPECT_FALSE(fs::exists(system)) << "the system prompt file outlived the run";
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--effort", "medium"}));
  const std::string config = starts[0]["config"];
  EXPECT_TRUE(std::regex_match(config, std::regex(".*/dunmir-mcp-[0-9a-f]{24}\\.json")));
  EXPECT_EQ(fs::path(config).parent_path(), t.home.tmp());
  EXPECT_EQ(starts[0]["config_mode"], 0600);
  EXPECT_FALSE(fs::exists(config)) << "the configuration file outlived the run";
  EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()).filename(),
            std::to_string(t.e.mayor) + "-mayor");
  auto with_timeout = kReducedNames;
  with_timeout.push_back("MCP_TOOL_TIMEOUT");
  EXPECT_TRUE(only_names(starts[0], with_timeout));
  EXPECT_EQ(env_of(starts[0], "MCP_TOOL_TIMEOUT"), "900000");

  auto calls = claude.mcp_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["status"], 200);
  EXPECT_EQ(
      calls[0]["body"],
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}],"isError":false}})");
  EXPECT_EQ(t.ping_status(calls[0]["token"]), 401u) << "the token outlived its run";

  EXPECT_EQ(t.texts(), (std::vector<std::string>{"user:hello", "tool_use", "tool_result:hi",
                                                 "assistant:Hello there"}));
  t.expect_answer_shown(events, "Hello there");
  EXPECT_EQ(t.kv("cc:" + std::to_string(t.session)), "cc-sess-1");
  EXPECT_EQ(t.e.value<std::string>("SELECT model FROM calls"), "claude-code:sonnet");
  EXPECT_DOUBLE_EQ(t.e.value<double>("SELECT cost FROM calls"), 0.125);

  // The next turn of the same session resumes the program's session.
  t.say("again");
  t.turn();
  starts = claude.starts();
  ASSERT_EQ(starts.size(), 2u);
  args = args_of(starts[1]);
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--effort", "medium", "--resume", "cc-sess-1"}));
}

TEST(CodingRun, TheStreamEndsBeforeTheAnswerIsShown) {
  Turns t("claude-code:haiku");
  StandIn claude = t.stand_in("claude", "VORLEN_CLAUDE",
                              {{"-p",
                                {out({{"type", "stream_event"},
                                      {"event",
                                       {{"type", "content_block_delta"},
                                        {"delta", {{"type", "text_delta"}, {"text", "  "}}}}}}),
                                 out({{"type", "result"}, {"result", " \n "}})}}});
  t.say("hello");
  auto events = t.turn();
  auto order = agents::testing::types_of(events, {"stream", "stream_end", "chat"});
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
            (std::vector<std::string>{"stream_end", "chat"}));
  // An answer of white space only is stored as "(no answer)".
  EXPECT_EQ(t.texts().back(), "assistant:(no answer)");
  t.expect_answer_shown(events, "(no answer)");
  EXPECT_EQ(t.kv("cc:" + std::to_string(t.session)), std::nullopt);
}

// The agent moves from its program to a model API in the middle of a chat:
// the model is given the program's answers as the agent's own turns, each in
// its place between the person's messages, and search finds them.
TEST(CodingRun, AModelTakingTheChatOverReadsTheProgramsAnswers) {
  Turns t("claude-code:haiku");
  StandIn claude = t.stand_in(
      "claude", "VORLEN_CLAUDE",
      {{"-p",
        {out({{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "text"}, {"text", "Done"}}})}}}}),
         out({{"type", "result"}, {"result", "Done by fake"}})}}});
  t.say("coins please");
  t.turn();

  auto seen = std::make_shared<std::vector<providers::ProviderMessage>>();
  auto guard = std::make_shared<std::mutex>();
  agents::set_model_caller([seen, guard](const Settings&, const providers::ModelRequest& request,
                                         const CancelToken&) -> Result<providers::ModelReply> {
    std::lock_guard<std::mutex> lock(*guard);
    *seen = request.messages;
    return agents::testing::reply_of({Block::Text{"Two more coins."}});
  });
  must(op(t.e, R"({"op":"update_agent","agent_id":)" + std::to_string(t.e.mayor) +
                   R"(,"model":"claude-sonnet-5-5"})"));
  t.say("and now?");
  t.turn();

  std::lock_guard<std::mutex> lock(*guard);
  std::vector<std::string> turns;
  for (const providers::ProviderMessage& m : *seen) {
    std::string said;
    for (const Block& b : m.blocks) {
      if (const auto* text = b.as<Block::Text>()) said += text->text;
    }
    turns.push_back(m.role + ":" + said.substr(0, said.find('\n')));
  }
  EXPECT_EQ(turns,
            (std::vector<std::string>{"user:[from the human] coins please",
                                      "assistant:Done by fake", "user:[from the human] and now?"}));

  Json hits = must(op(t.e, R"({"op":"search","query":"by fake"})"));
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["text"], "Done by fake");
}

// A neighbour's question answered through the program: the asker gets the
// answer, and the answering agent's chat shows it as its own text.
TEST(CodingRun, AMessagePastOneArgumentsRoomReachesTheProgram) {
  // The kernel refuses a start whose one argument passes 128 KB; the
  // prompt travels on standard input, whole, whatever its length.
  struct Case {
    std::string model, program;
    const char* variable;
    Json plan;
  };
  const Json read_all = {{"stdin_all", true}};
  const Case cases[] = {
      {"claude-code:haiku",
       "claude",
       "VORLEN_CLAUDE",
       {{"-p", {read_all, out({{"type", "result"}, {"result", "Read it all."}})}}}},
      {"gemini:default",
       "gemini",
       "VORLEN_GEMINI",
       {{"--help", {{{"out", "  --output-format  text or json"}}}},
        {"--output-format", {read_all, out({{"response", "Read it all."}})}}}},
  };
  const std::string words = "long " + std::string(200 * 1024, 'w') + " end";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Turns t(c.model);
    ScopedEnv key("GEMINI_API_KEY", "g-key");
    StandIn program = t.stand_in(c.program, c.variable, c.plan);
    t.say(words);
    t.expect_answer_shown(t.turn(), "Read it all.");
    std::vector<Json> records = program.records();
    auto prompt = std::find_if(records.begin(), records.end(),
                               [](const Json& r) { return r.contains("stdin_all"); });
    ASSERT_NE(prompt, records.end());
    EXPECT_NE((*prompt)["stdin_all"].get<std::string>().find(words), std::string::npos);
  }
}

TEST(CodingRun, AQuestionAnsweredByAProgramReachesTheAskerAndTheChat) {
  Turns t("claude-code:haiku");
  StandIn claude = t.stand_in("claude", "VORLEN_CLAUDE",
                              {{"-p", {out({{"type", "result"}, {"result", "Forty coins."}})}}});
  InboxReply reply = t.e.ask(
      t.e.mayor, agents::testing::message("how many coins?", MessageOrigin::agent("helper", 9)));
  ASSERT_TRUE(reply.ok()) << reply.error().render();
  EXPECT_EQ(reply.value(), "Forty coins.");
  t.expect_answer_shown(t.e.until_turn_ends(t.e.mayor), "Forty coins.");
}

TEST(CodingRun, CodexAnswersWithItsPromptOnStandardInput) {
  Turns t("chatgpt:default");
  ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
  ScopedEnv codex_home("CODEX_HOME", (t.home.root() / "codex-home").string());
  StandIn codex = t.stand_in("codex", "VORLEN_CODEX",
                             {{"login status", {{{"exit", 0}}}},
                              {"exec",
                               {{{"stdin_all", true}},
                                out({{"type", "thread.started"}, {"thread_id", "th-5"}}),
                                call_echo("from codex"),
                                out({{"type", "item.completed"},
                                     {"item", {{"type", "agent_message"}, {"text", "Done."}}}}),
                                out({{"type", "turn.completed"},
                                     {"usage",
                                      {{"input_tokens", 1000},
                                       {"cached_input_tokens", 200},
                                       {"output_tokens", 100}}}})}}});
  t.say("hello");
  auto events = t.turn();

  std::vector<Json> starts = codex.starts();
  ASSERT_EQ(starts.size(), 2u);  // the status check, then the run
  EXPECT_EQ(args_of(starts[0]),
            (std::vector<std::string>{"login", "status", "-c",
                                      "cli_auth_credentials_store=\"keyring\""}));
  EXPECT_EQ(env_of(starts[0], "DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/0/bus");
  const Json& run = starts[1];
  const fs::path folder = agent_cli_folder(t.e.state->paths, "chatgpt", t.e.mayor);
  EXPECT_EQ(run["cwd"], folder.string());
  EXPECT_FALSE(read_bytes(folder / "system.md").empty()) << "the system prompt is in system.md";
  std::vector<std::string> args = args_of(run);
  EXPECT_EQ(args.back(), "-");
  EXPECT_EQ(args[10], folder.string());
  auto allowed = kReducedNames;
  allowed.insert(allowed.end(),
                 {"CODEX_HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DUNMIR_MCP_TOKEN"});
  EXPECT_TRUE(only_names(run, allowed));
  EXPECT_EQ(env_of(run, "CODEX_HOME"), (t.home.root() / "codex-home").string());

  std::vector<Json> records = codex.records();
  auto prompt = std::find_if(records.begin(), records.end(),
                             [](const Json& r) { return r.contains("stdin_all"); });
  ASSERT_NE(prompt, records.end());
  EXPECT_TRUE((*prompt)["stdin_all"].get<std::string>().starts_with("[from the human] hello"));
  auto calls = codex.mcp_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["status"], 200);
  EXPECT_EQ(env_of(run, "DUNMIR_MCP_TOKEN"), calls[0]["token"].get<std::string>());
  EXPECT_EQ(t.ping_status(calls[0]["token"]), 401u);

  EXPECT_EQ(t.texts(), (std::vector<std::string>{"user:hello", "tool_use", "tool_result:from codex",
                                                 "assistant:Done."}));
  t.expect_answer_shown(events, "Done.");
  EXPECT_EQ(t.kv("chatgpt:" + std::to_string(t.session)), "th-5");
  // Priced from its usage by the model's price, not reported.
  EXPECT_GT(t.e.value<double>("SELECT cost FROM calls"), 0.0);
  EXPECT_EQ(t.e.value<std::int64_t>("SELECT tokens_out FROM calls"), 100);

  t.say("again");
  t.turn();
  args = args_of(codex.starts().back());
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"resume", "th-5", "-"}));
}

TEST(CodingRun, GeminiGetsItsSettingsAndItsOwnKey) {
  Turns t("gemini:default");
  ScopedEnv key("GEMINI_API_KEY", "g-human-key");
  ScopedEnv appdata("APPDATA", "/somewhere");
  const Json init = {{"type", "init"}, {"session_id", "g-sess"}};
  StandIn gemini = t.stand_in(
      "gemini", "VORLEN_GEMINI",
      {{"--help", {{{"out", "  --output-format  text, json or stream-json"}}}},
       {"--output-format",
        {{{"stdin_all", true}},
         out(init),
         call_echo("from gemini"),
         out({{"type", "message"}, {"role", "assistant"}, {"content", "Gem"}, {"delta", true}}),
         out({{"type", "result"},
              {"status", "success"},
              {"stats", {{"input_tokens", 30}, {"output_tokens", 4}}}})}}});
  t.say("hello");
  auto events = t.turn();

  std::vector<Json> starts = gemini.starts();
  ASSERT_EQ(starts.size(), 2u);  // the probe, then the run
  EXPECT_EQ(args_of(starts[0]), std::vector<std::string>{"--help"});
  const Json& run = starts[1];
  std::vector<std::string> args = args_of(run);
  EXPECT_EQ(args[1], "stream-json");
  // What the person says stays off the arguments, which every user of this
  // computer can read: the prompt comes on standard input.
  for (const std::string& arg : args) EXPECT_EQ(arg.find("hello"), std::string::npos) << arg;
  std::vector<Json> records = gemini.records();
  auto prompt = std::find_if(records.begin(), records.end(),
                             [](const Json& r) { return r.contains("stdin_all"); });
  ASSERT_NE(prompt, records.end());
  EXPECT_TRUE((*prompt)["stdin_all"].get<std::string>().starts_with("[from the human] hello"));
  EXPECT_EQ(args[args.size() - 2], "--session-id");
  const fs::path folder = agent_cli_folder(t.e.state->paths, "gemini", t.e.mayor);
  EXPECT_EQ(run["cwd"], folder.string());
  EXPECT_EQ(env_of(run, "GEMINI_API_KEY"), "g-human-key");
  EXPECT_EQ(env_of(run, "APPDATA"), "/somewhere");
  EXPECT_EQ(env_of(run, "GEMINI_SYSTEM_MD"), (folder / "system.md").string());
  EXPECT_EQ(env_of(run, "NO_BROWSER"), "true");
  EXPECT_EQ(env_of(run, "ANTHROPIC_API_KEY"), std::nullopt);
  EXPECT_EQ(env_of(run, "OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(env_of(starts[0], "ANTHROPIC_API_KEY"), std::nullopt);
  struct stat st;
  ASSERT_EQ(::stat((folder / ".gemini" / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto calls = gemini.mcp_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["status"], 200);
  EXPECT_EQ(t.ping_status(calls[0]["token"]), 401u);
  EXPECT_EQ(t.texts().back(), "assistant:Gem");
  t.expect_answer_shown(events, "Gem");
  EXPECT_EQ(t.kv("gemini:" + std::to_string(t.session)), "g-sess");

  // The next run resumes; the probe is not asked again for the same program.
  t.say("again");
  t.turn();
  starts = gemini.starts();
  ASSERT_EQ(starts.size(), 3u);
  args = args_of(starts[2]);
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--resume", "g-sess"}));
}

TEST(CodingRun, GeminiWithoutStreamJsonAnswersOneObject) {
  Turns t("gemini:default");
  ScopedEnv key("GEMINI_API_KEY", "");
  StandIn gemini =
      t.stand_in("gemini-plain", "VORLEN_GEMINI",
                 {{"--help", {{{"out", "  --output-format  text or json"}}}},
                  {"--output-format",
                   {{{"out", "Loaded cached credentials."}},
                    out({{"response", "Plain answer"}, {"stats", {{"input_tokens", 3}}}})}}});
  t.say("hello");
  auto events = t.turn();
  auto starts = gemini.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(args_of(starts[1])[1], "json");
  EXPECT_EQ(t.texts().back(), "assistant:Plain answer");
  t.expect_answer_shown(events, "Plain answer");
  // The id it was given is kept, since the reply names none.
  auto stored = t.kv("gemini:" + std::to_string(t.session));
  ASSERT_TRUE(stored);
  EXPECT_EQ(args_of(starts[1]).back(), *stored);
}

TEST(CodingRun, LaunchFailuresEndTheStreamAndStoreNoAnswer) {
  struct Case {
    std::string model;
    std::function<void(Turns&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"claude-code:sonnet", [](Turns&) {}, std::string(kClaudeMissing)},
      {"chatgpt:default", [](Turns&) {}, std::string(codex::kCodexMissing)},
      {"chatgpt:default",
       [](Turns& t) {
         t.stand_in("codex", "VORLEN_CODEX", {{"login status", {{{"exit", 1}}}}});
       },
       std::string(codex::kCodexSignedOut)},
      {"gemini:default", [](Turns&) {}, std::string(gemini_cli::kGeminiMissing)},
      {"gemini:default", [](Turns& t) { t.stand_in("gemini", "VORLEN_GEMINI", Json::object()); },
       std::string(gemini_cli::kGeminiSignedOut)},
      {"claude-code:sonnet",
       [](Turns& t) {
         t.stand_in("claude", "VORLEN_CLAUDE",
                    {{"-p",
                      {out({{"type", "result"},
                            {"is_error", true},
                            {"api_error_status", 401},
                            {"result", "x"}})}}});
       },
       std::string(kClaudeSignInExpired)},
  };
  for (const Case& c : cases) {
    Turns t(c.model);
    c.arrange(t);
    t.say("hello");
    auto events = t.turn();
    auto order = agents::testing::types_of(events, {"stream_end"});
    EXPECT_EQ(order.size(), 1u) << c.error;
    std::vector<std::string> texts = t.texts();
    for (const std::string& text : texts) EXPECT_FALSE(text.starts_with("assistant:")) << text;
    EXPECT_EQ(t.e.value<std::int64_t>("SELECT count(*) FROM calls"), 0);
    EXPECT_EQ(t.fault(), c.error);
  }
}

TEST(CodingRun, ACodexRunPastItsLimitIsKilled) {
  // A machine too busy to start the stand-in within the limit kills the run
  // before it can say where it runs; the run is then tried again with a
  // longer limit, until the program that was killed is one the test saw.
  using std::chrono::milliseconds;
  const milliseconds limits[] = {milliseconds(300), milliseconds(3'000), milliseconds(20'000)};
  for (milliseconds limit : limits) {
    Turns t("chatgpt:default");
    set_cli_run_limit(limit);
    StandIn codex = t.stand_in("codex", "VORLEN_CODEX",
                               {{"login status", {{{"exit", 0}}}}, {"exec", {{{"hang", true}}}}});
    t.say("hello");
    t.turn();
    EXPECT_EQ(t.fault(), codex::kCodexTooLong) << "limit " << limit.count() << " ms";
    auto starts = codex.starts();
    if (starts.size() < 2 && limit != limits[std::size(limits) - 1]) continue;
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(process_gone(starts[1]["pid"].get<int>()));
    return;
  }
}

// A program that never stops printing is ended at a bound of its output,
// whichever reader it meets: its process is killed, the turn fails with the
// bound's text after the program's name, nothing is stored or priced, and
// no text longer than the text bound reaches the interface.
TEST(CodingRun, AProgramThatNeverStopsPrintingIsEndedAtABound) {
  const std::string letters(2000, 'a');
  const std::string endless_line(4096, 'c');
  const Json codex_signed_in = {{"exit", 0}};
  const Json codex_update = {{"type", "item.updated"},
                             {"item", {{"type", "agent_message"}, {"text", letters}}}};
  const Json gemini_help = {{"out", "  --output-format  text, json or stream-json"}};
  const Json gemini_delta = {
      {"type", "message"}, {"role", "assistant"}, {"content", letters}, {"delta", true}};
  const std::string text = cli_text_too_long();
  const std::string line = cli_line_too_long();
  const std::string output = cli_output_too_long();
  struct Case {
    const char* name;
    std::string model;
    std::string program;
    const char* variable;
    Json plan;
    std::string fault;
  };
  const Case cases[] = {
      {"Claude Code, text deltas without end",
       "claude-code:sonnet",
       "claude",
       "VORLEN_CLAUDE",
       {{"-p",
         {out({{"type", "stream_event"}, {"event", {{"type", "message_start"}}}}),
          {{"endless", json_text(Json{{"type", "stream_event"},
                                      {"event",
                                       {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", letters}}}}}}) +
                           "\n"}}}}},
       "Claude Code: " + text},
      {"Claude Code, one line without end",
       "claude-code:sonnet",
       "claude",
       "VORLEN_CLAUDE",
       {{"-p",
         {{{"raw_out",
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")"}},
          {{"endless", endless_line}}}}},
       "Claude Code: " + line},
      {"Claude Code, complaints without end",
       "claude-code:sonnet",
       "claude",
       "VORLEN_CLAUDE",
       {{"-p", {{{"endless_err", "warning: " + letters + "\n"}}}}},
       "Claude Code: " + output},
      {"Codex, agent messages without end",
       "chatgpt:default",
       "codex",
       "VORLEN_CODEX",
       {{"login status", {codex_signed_in}},
        {"exec",
         {{{"stdin_all", true}},
          out({{"type", "thread.started"}, {"thread_id", "th-1"}}),
          {{"endless", json_text(codex_update) + "\n"}}}}},
       "ChatGPT (Codex): " + output},
      {"Codex, one line without end",
       "chatgpt:default",
       "codex",
       "VORLEN_CODEX",
       {{"login status", {codex_signed_in}},
        {"exec",
         {{{"stdin_all", true}},
          {{"raw_out", R"({"type":"item.updated","item":{"type":"agent_message","text":")"}},
          {{"endless", endless_line}}}}},
       "ChatGPT (Codex): " + line},
      {"Gemini CLI, text deltas without end",
       "gemini:default",
       "gemini",
       "VORLEN_GEMINI",
       {{"--help", {gemini_help}},
        {"--output-format",
         {out({{"type", "init"}, {"session_id", "g-1"}}),
          {{"endless", json_text(gemini_delta) + "\n"}}}}},
       "Gemini: " + text},
      {"Gemini CLI, one line without end",
       "gemini:default",
       "gemini",
       "VORLEN_GEMINI",
       {{"--help", {gemini_help}},
        {"--output-format",
         {{{"raw_out", R"({"type":"message","role":"assistant","delta":true,"content":")"}},
          {{"endless", endless_line}}}}},
       "Gemini: " + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Turns t(c.model);
    ScopedEnv key("GEMINI_API_KEY", "g-key");
    StandIn program = t.stand_in(c.program, c.variable, c.plan);
    t.say("Write it all out.");
    auto events = t.turn();
    EXPECT_EQ(t.fault(), c.fault);

    auto starts = program.starts();
    ASSERT_FALSE(starts.empty());
    EXPECT_TRUE(process_gone(starts.back()["pid"].get<int>()));
    EXPECT_EQ(agents::testing::types_of(events, {"stream_end"}).size(), 1u);
    for (const Event& ev : events) {
      if (ev.type() != "stream") continue;
      EXPECT_LE(ev.json["text"].get<std::string>().size(), kMaxCliText);
    }
    for (const std::string& said : t.texts()) EXPECT_FALSE(said.starts_with("assistant:"));
    EXPECT_EQ(t.e.value<std::int64_t>("SELECT count(*) FROM calls"), 0);
  }
}

TEST(CodingRun, StoppingARunKillsTheProgramAndRevokesItsToken) {
  Turns t("claude-code:sonnet");
  StandIn claude = t.stand_in("claude", "VORLEN_CLAUDE",
                              {{"-p", {call_echo("before the stop"), {{"hang", true}}}}});
  t.say("hello");
  // The tool call's result is stored once the program is running.
  t.e.events_until([](const Event& ev) {
    return ev.type() == "agent_state" && ev.json["state"] == "thinking" &&
           ev.json["activity"] == "";
  });
  t.e.wait_until([&] { return claude.mcp_calls().size() == 1; });
  must(op(t.e, R"({"op":"stop_all"})"));
  t.e.until_rest(t.e.mayor);

  auto starts = claude.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(process_gone(starts[0]["pid"].get<int>()));
  // The stopped run lets go of its file and its token as soon as its
  // program is killed, on the run's own thread.
  t.e.wait_until([&] { return !fs::exists(starts[0]["config"].get<std::string>()); });
  const std::string token = claude.mcp_calls()[0]["token"];
  t.e.wait_until([&] { return t.ping_status(token) == 401u; });
  for (const std::string& text : t.texts()) EXPECT_FALSE(text.starts_with("assistant:")) << text;
  EXPECT_EQ(t.e.value<std::int64_t>("SELECT count(*) FROM calls"), 0);
}

// Dunmir killed outright (SIGKILL: no stop of its own runs) while a coding
// agent's program works: the program and the helpers it started beside it
// end too, the one that left its process group and session as well, so none
// goes on changing the agent's folder after the next start told the agent
// its run was cut. The killed process is a forked copy of the test that runs
// the program's launch.
TEST(CodingRun, AProgramAndItsHelperEndWhenDunmirIsKilled) {
  struct Case {
    std::string name;
    const char* var;
    std::string model;
    Launch launch;
    Json plan;  // beside the section of the run
    std::string section;
  };
  const Json helpers_then_hang =
      Json::array({{{"background", true}}, {{"detach", true}}, {{"hang", true}}});
  const Case cases[] = {
      {"claude", "VORLEN_CLAUDE", "claude-code:sonnet", launch_claude_code, Json::object(), "-p"},
      {"codex",
       "VORLEN_CODEX",
       "chatgpt:default",
       codex::launch_codex,
       {{"login status", {{{"exit", 0}}}}},
       "exec"},
      {"gemini",
       "VORLEN_GEMINI",
       "gemini:default",
       gemini_cli::launch_gemini_cli,
       {{"--help", {{{"out", "  --output-format  text, json or stream-json"}}}}},
       "--output-format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHome home;
    ScopedEnv key("GEMINI_API_KEY", "g-key");
    Json plan = c.plan;
    plan[c.section] = helpers_then_hang;
    StandIn program(home.root() / "programs" / c.name, plan);
    ScopedEnv var(c.var, program.path.string());
    const fs::path folder = home.root() / "work";
    fs::create_directories(folder);

    pid_t dunmir = ::fork();
    ASSERT_GE(dunmir, 0);
    if (dunmir == 0) {
      codex::set_codex_status_timings({});
      LaunchInput in;
      in.model = c.model;
      in.system = "be brief";
      in.prompt = "work on it";
      in.effort = "medium";
      in.port = 1;
      in.token = "run-token";
      in.folder = folder;
      (void)c.launch(in);
      ::_exit(0);
    }
    auto helper_of = [&program](const char* kind) -> int {
      for (const Json& r : program.records()) {
        if (r.contains(kind)) return r[kind].get<int>();
      }
      return 0;
    };
    // The detached helper has left the group once it sleeps (the program
    // records it before that).
    auto detached = [&] {
      const int pid = helper_of("detached");
      if (pid == 0) return false;
      auto st = test_support::read_proc_stat(pid);
      return st && st->group == pid &&
             test_support::read_bytes("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((helper_of("background") == 0 || !detached()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(dunmir, SIGKILL);
    int status = 0;
    ::waitpid(dunmir, &status, 0);
    const int helper = helper_of("background");
    const int away = helper_of("detached");
    ASSERT_NE(helper, 0) << "the program did not start its helper";
    ASSERT_NE(away, 0) << "the program did not start its detached helper";
    const int run = program.starts().back()["pid"].get<int>();

    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto gone = [&] {
      return !test_support::process_alive(run) && !test_support::process_alive(helper) &&
             !test_support::process_alive(away);
    };
    while (!gone() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(test_support::process_alive(run)) << "the program outlived Dunmir";
    EXPECT_FALSE(test_support::process_alive(helper)) << "its helper outlived Dunmir";
    EXPECT_FALSE(test_support::process_alive(away)) << "its detached helper outlived Dunmir";
    for (int pid : {run, helper, away}) {
      if (test_support::process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

TEST(CodingRun, ASpentAllowancePausesTheMessage) {
  Turns t("claude-code:sonnet", "daily_budget = 0.0\n");
  StandIn claude = t.stand_in("claude", "VORLEN_CLAUDE", {{"-p", {{{"exit", 0}}}}});
  t.say("hello");
  t.e.wait_until([&] { return t.e.value<std::int64_t>("SELECT count(*) FROM paused_work") == 1; });
  EXPECT_TRUE(t.e.state->halted.load());
  EXPECT_TRUE(claude.starts().empty());
  EXPECT_EQ(t.e.value<std::string>("SELECT text FROM paused_work"), "hello");
}

// A temporary chat closed while its program runs, or after it answered:
// the program's answer and session go nowhere, the next chat's run starts a
// session of its own rather than resuming the temporary one, no fault is
// raised, and the run's spending is counted.
TEST(CodingRun, ATemporaryChatsRunLeavesNothingOnceItCloses) {
  struct Way {
    std::string name;
    std::string close;  // the operation that closes the chat
    bool running;       // while the program still runs
  };
  const Way ways[] = {
      {"new_chat while it runs", "new_chat", true},
      {"new_session while it runs", "new_session", true},
      {"new_chat after it answered", "new_chat", false},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Turns t("claude-code:sonnet");
    const std::string m = std::to_string(t.e.mayor);
    auto result = [](const std::string& text, const std::string& session) {
      return out({{"type", "result"},
                  {"result", text},
                  {"session_id", session},
                  {"total_cost_usd", 0.25},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
    };
    StandIn claude = t.stand_in("claude", "VORLEN_CLAUDE",
                                {{"-p",
                                  {{{"touch", "${DIR}/started"}},
                                   {{"wait_for", "${DIR}/go"}},
                                   result("SECRET answer", "cc-temporary")}}});
    const fs::path dir = claude.path.parent_path();
    auto running = [&] { return agents::running_turn_of(*t.e.state, t.e.mayor).has_value(); };

    must(op(t.e, R"({"op":"new_chat","agent_id":)" + m + R"(,"temporary":true})"));
    t.say("secret question");
    t.e.wait_until([&] { return fs::exists(dir / "started"); });
    if (!way.running) {
      write_bytes(dir / "go", "");
      t.e.wait_until([&] { return !running(); });
      ASSERT_EQ(t.kv("cc:" + std::to_string(t.e.messages_of(t.e.mayor).back().session_id)),
                "cc-temporary");
    }
    must(op(t.e, R"({"op":")" + way.close + R"(","agent_id":)" + m + "}"));
    write_bytes(dir / "go", "");
    t.e.wait_until([&] { return !running(); });

    EXPECT_EQ(t.e.value<std::int64_t>("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(t.e.value<std::int64_t>("SELECT count(*) FROM kv WHERE value='cc-temporary'"), 0);
    EXPECT_EQ(t.e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
    EXPECT_EQ(t.e.value<std::int64_t>("SELECT count(*) FROM calls"), 1);

    // The next chat's run starts afresh and keeps its own answer.
    claude.set_plan({{"-p", {result("Fresh answer", "cc-next")}}});
    t.say("hello");
    t.e.wait_until([&] { return t.texts().size() == 2 && !running(); });
    auto starts = claude.starts();
    ASSERT_EQ(starts.size(), 2u);
    for (const std::string& arg : args_of(starts[1])) {
      EXPECT_NE(arg, "--resume");
      EXPECT_EQ(arg.find("cc-temporary"), std::string::npos);
      EXPECT_EQ(arg.find("secret"), std::string::npos);
    }
    EXPECT_EQ(t.texts(), (std::vector<std::string>{"user:hello", "assistant:Fresh answer"}));
    EXPECT_EQ(t.e.value<std::int64_t>("SELECT count(*) FROM petitions WHERE kind='fault'"), 0);
  }
}

}  // namespace
}  // namespace vorlen::claude_code
