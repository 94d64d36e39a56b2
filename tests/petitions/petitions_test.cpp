// Answering petitions: the refusals that change nothing, the sandbox
// petition's four answers reaching the waiting tool call, every kind's
// action and text, delivery to the inbox when no turn waits, failures after
// the petition was settled, and the reset of an agent waiting on the human.
#include "core/petitions/petitions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/agents/call_results.h"
#include "core/agents/prompt.h"
#include "core/agents/seams.h"
#include "core/agents/states.h"
#include "core/claude_code/mcp.h"
#include "core/db/petitions.h"
#include "core/db/sessions.h"
#include "core/terminal/terminal.h"
#include "core/tools/shell.h"
#include "core/work/petitions.h"
#include "tests/sandbox/sandbox_test_util.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::petitions {
namespace {

namespace fs = std::filesystem;
using tools::ToolOutput;
using tools::testing_support::ScribeFixture;

class Answers : public ScribeFixture {
 protected:
  void TearDown() override {
    set_petition_services({});
    ScribeFixture::TearDown();
  }

  std::int64_t petition(const std::string& kind, const std::string& ask, const Json& detail,
                        std::optional<std::int64_t> agent_id = std::nullopt) {
    auto p = db::insert_petition(*core().lock_db(), vorlen_, agent_id ? agent_id : scribe_, kind,
                                 ask, OrderedJson::parse(detail.dump()));
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->id : 0;
  }
  // A turn waiting for the petition's answer, as the approval wait registers it.
  OneshotReceiver<std::string> wait_for(std::int64_t id) {
    auto [tx, rx] = oneshot<std::string>();
    core().petition_waiters.lock()->insert_or_assign(id, std::move(tx));
    return std::move(rx);
  }
  std::string status(std::int64_t id) {
    return text("SELECT status FROM petitions WHERE id=?", {id});
  }
  // The id of the first open petition, waiting up to five seconds for one.
  // The petition a waiting tool filed, once the tool waits for its answer:
  // the petition is stored a moment before its waiter is, and an answer in
  // between goes to the agent's inbox rather than to the waiting call.
  std::int64_t open_petition() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto open = db::open_petitions(*core().lock_db());
      if (open.ok() && !open->empty() &&
          core().petition_waiters.lock()->contains(open->front().id)) {
        return open->front().id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no petition was filed and waited for";
    return 0;
  }
  // Runs the shell tool in restricted mode on a thread of its own; it files
  // a petition and waits for the answer.
  // `cwd` is the folder the call names; `turn` stops the call.
  std::future<Result<ToolOutput>> shell_waiting(std::string command,
                                                std::optional<std::string> cwd = std::nullopt,
                                                CancelToken turn = CancelToken()) {
    return std::async(std::launch::async, [this, command, cwd, turn] {
      std::vector<std::int64_t> chain;
      tools::ToolContext ctx{state(), agent_, chain, turn};
      return tools::shell_tool(ctx, command, cwd, std::chrono::seconds(30),
                               std::chrono::seconds(30));
    });
  }
  // A home folder of the test's own, and a folder rule for a folder in it.
  fs::path home() {
    return core().paths.root.parent_path() / ("home-" + std::to_string(::getpid()));
  }
  void allow_folder(const fs::path& folder) {
    auto project = agents::agent_project(core(), scribe_);
    ASSERT_TRUE(project.ok()) << project.error().render();
    exec("INSERT INTO grants(project_id, kind, value, boot, created_at) VALUES(?,?,?,?,?)",
         {*project, "folder", folder.string(), core().boot_id, "2026"});
  }
  std::string num(std::int64_t id) { return std::to_string(id); }
};

TEST_F(Answers, RefusalsChangeNothing) {
  std::int64_t plain = petition("petition", "May I?", Json::object());
  std::int64_t sandbox_without =
      petition("sandbox", "ls", {{"always", nullptr}, {"tool", "shell"}});
  std::int64_t settled = petition("petition", "Done?", Json::object());
  ASSERT_TRUE(answer_petition(state(), settled, "deny", "").ok());
  events();
  struct Case {
    std::int64_t id;
    std::string action, text, error;
  };
  const Case cases[] = {
      {9999, "approve", "", "Query returned no rows"},
      {settled, "approve", "", "that petition is already settled"},
      {plain, "maybe", "", "approve, deny or reply"},
      {plain, "Approve", "", "approve, deny or reply"},
      {plain, "always", "", "that petition can't be allowed for good"},
      {sandbox_without, "always", "", "that petition can't be allowed for good"},
      {plain, "reply", " \n\t", "type a reply first"},
  };
  for (const Case& c : cases) {
    Status s = answer_petition(state(), c.id, c.action, c.text);
    ASSERT_FALSE(s.ok()) << c.action;
    EXPECT_EQ(s.error().render(), c.error);
  }
  EXPECT_EQ(status(plain), "open");
  EXPECT_EQ(status(sandbox_without), "open");
  EXPECT_TRUE(event_types().empty());
}

TEST_F(Answers, SandboxPetitionAnswersReachTheWaitingTurn) {
  struct Case {
    std::string action, text;
    std::string expected;  // {} stands for the petition's number
    bool is_error;
    std::string status;
  };
  const Case cases[] = {
      {"approve", "",
       "The human approved petition #{} and ran `echo hi` outside the sandbox.\nexit 0\nhi", false,
       "approved"},
      {"approve", " fine ",
       "The human approved petition #{} and ran `echo hi` outside the sandbox. Reason: fine\nexit "
       "0\nhi",
       false, "approved"},
      {"deny", "not now",
       "The human denied petition #{} (`echo hi`). Reason: not now Find another way or stop.", true,
       "denied"},
      {"deny", "", "The human denied petition #{} (`echo hi`). Find another way or stop.", true,
       "denied"},
      {"reply", "use printf", "The human answers your petition #{} (\"echo hi\"): use printf",
       false, "answered"},
      {"always", "",
       "The human approved petition #{} and ran `echo hi` outside the sandbox.\nexit 0\nhi", false,
       "approved"},
  };
  core().start_agent_worker(scribe_);
  for (const Case& c : cases) {
    auto call = shell_waiting("echo hi");
    std::int64_t id = open_petition();
    Status s = answer_petition(state(), id, c.action, c.text);
    ASSERT_TRUE(s.ok()) << s.error().render();
    auto out = call.get();
    ASSERT_TRUE(out.ok()) << out.error().render();
    std::string expected = c.expected;
    expected.replace(expected.find("{}"), 2, num(id));
    EXPECT_EQ(out->content, expected) << c.action;
    EXPECT_EQ(out->is_error, c.is_error) << c.action;
    EXPECT_EQ(status(id), c.status);
    EXPECT_EQ(agents::agent_state_of(core(), scribe_).first, AgentState::working);
  }
  // The approved runs were recorded by "approved"; "always" left a rule, so
  // the same command now runs at once.
  auto lines = terminal::terminal_lines(core());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const TermLine& l) { return l.by == "approved"; }),
            3);
  auto again = shell_waiting("echo hi").get();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->content, "exit 0\nhi");
  EXPECT_EQ(terminal::terminal_lines(core()).back().by, "allowed");
}

// The person answers a command while the call that asked still waits: the
// answer (an approval's outcome, or a denial), which the call takes, is
// kept as that call's result in the step that lets go of the petition's
// mark, so a kill before its turn stores the result still answers the call
// with it after the start, and the start tells the agent nothing more.
TEST_F(Answers, AnOutcomeAWaitingCallTookIsKeptAsItsResult) {
  for (const char* action : {"approve", "deny"}) {
    SCOPED_TRACE(action);
    agents::RunningCall ran;
    {
      auto db = core().lock_db();
      std::int64_t session = *db::current_session(*db, scribe_);
      auto reply = db::insert_message(*db, session, scribe_, "assistant", "assistant", std::nullopt,
                                      "", std::vector<Block>{});
      ASSERT_TRUE(reply.ok()) << reply.error().render();
      ran = {reply->id, session, "t1", "shell"};
    }
    auto call = std::async(std::launch::async, [this, ran] {
      agents::RunningCallScope scope(ran);
      std::vector<std::int64_t> chain;
      tools::ToolContext ctx{state(), agent_, chain, CancelToken()};
      return tools::shell_tool(ctx, "echo hi", std::nullopt, std::chrono::seconds(30),
                               std::chrono::seconds(30));
    });
    std::int64_t id = open_petition();
    ASSERT_TRUE(answer_petition(state(), id, action, "").ok());
    auto out = call.get();
    ASSERT_TRUE(out.ok()) << out.error().render();
    auto kept = agents::kept_call_results(*core().lock_db(), ran.reply);
    ASSERT_TRUE(kept.ok()) << kept.error().render();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->at("t1").content, out->content);
    EXPECT_EQ(kept->at("t1").is_error, out->is_error);
    EXPECT_NE(out->content.find(std::string_view(action) == "approve" ? "outside the sandbox"
                                                                      : "The human denied"),
              std::string::npos)
        << out->content;
    EXPECT_EQ(number("SELECT count(*) FROM kv WHERE key LIKE 'petition_under_way:%'"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM pending_says"), 0);
  }
}

// A coding-agent program calls the tool through the local endpoint, outside
// any turn of the engine's own. The person's answer the call takes is kept
// as the stored call's result until the endpoint stores that result: a kill
// in between (the store as it stands when the tool returns) still answers
// the call with it at the start, and tells the agent nothing besides.
// Before, the answer was let go of with the petition's mark and the start
// answered the call as interrupted.
TEST_F(Answers, AnAnswerACodingProgramsCallTookSurvivesAKillBeforeItsResultIsStored) {
  const agents::ToolServices before = agents::tool_services();
  const fs::path cut = core().paths.root / "cut.sqlite";
  agents::ToolServices services = before;
  services.run_tool = [this, cut](const std::shared_ptr<CoreState>& s, const db::Agent& a,
                                  std::string_view, const Json&, const std::vector<std::int64_t>&,
                                  const CancelToken& cancel) -> Result<ToolOutput> {
    std::vector<std::int64_t> chain;
    tools::ToolContext ctx{s, a, chain, cancel};
    auto out = tools::shell_tool(ctx, "echo hi", std::nullopt, std::chrono::seconds(30),
                                 std::chrono::seconds(30));
    fs::remove(cut);
    auto copied = core().lock_db()->execute("VACUUM INTO '" + cut.string() + "'");
    EXPECT_TRUE(copied.ok()) << copied.error().render();
    return out;
  };
  agents::set_tool_services(services);
  for (const char* action : {"approve", "deny"}) {
    SCOPED_TRACE(action);
    const std::int64_t session = *db::current_session(*core().lock_db(), scribe_);
    auto run = claude_code::register_mcp_run(claude_code::mcp_hub(core()),
                                             {{}, {}, scribe_, session, CancelToken()});
    ASSERT_TRUE(run.ok()) << run.error().render();
    claude_code::McpHttpRequest req{
        "POST", "/mcp", "application/json", "Bearer " + (*run)->token(),
        R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"shell"}})"};
    auto call = std::async(std::launch::async,
                           [this, req] { return claude_code::handle_mcp_http(state(), req); });
    std::int64_t id = open_petition();
    ASSERT_TRUE(answer_petition(state(), id, action, "").ok());
    const claude_code::McpHttpReply reply = call.get();
    ASSERT_EQ(reply.status, 200u);
    const std::string told = std::string_view(action) == "approve"
                                 ? "The human approved petition #" + num(id)
                                 : "The human denied petition #" + num(id);
    EXPECT_NE(reply.body.find(told), std::string::npos) << reply.body;
    // Stored: nothing of it is left kept beside the chat.
    EXPECT_EQ(number("SELECT count(*) FROM kv WHERE key LIKE 'call_result:%' OR key LIKE "
                     "'petition_under_way:%'"),
              0);

    // The start after a kill at the moment the tool returned.
    auto left = db::Connection::open(cut.string());
    ASSERT_TRUE(left.ok()) << left.error().render();
    ASSERT_TRUE(agents::close_interrupted_chat_locked(*left, scribe_, false).ok());
    ASSERT_TRUE(work::tell_cut_actions(*left, "").ok());
    auto last = db::newest_session_messages(*left, session, 1);
    ASSERT_TRUE(last.ok() && last->size() == 1);
    ASSERT_EQ(last->front().blocks.size(), 1u);
    const auto* result = last->front().blocks.front().as<Block::ToolResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result->content.find(told), std::string::npos) << result->content;
    EXPECT_EQ(*left->query_value<std::int64_t>("SELECT count(*) FROM pending_says"), 0);
  }
  agents::set_tool_services(before);
}

TEST_F(Answers, ApprovedFileWorkOutsideTheWorkspace) {
  fs::path target = core().paths.root / "away" / "note.txt";
  fs::create_directories(target.parent_path());
  Json detail = {{"tool", "write_file"},  {"path", target.string()}, {"content", "hello"},
                 {"old", nullptr},        {"new", nullptr},          {"all", nullptr},
                 {"start_line", nullptr}, {"lines", nullptr},        {"reason", "x"},
                 {"always", nullptr}};
  std::int64_t id = petition("sandbox", "write_file " + target.string(), detail);
  auto waiting = wait_for(id);
  ASSERT_TRUE(answer_petition(state(), id, "approve", "").ok());
  EXPECT_EQ(waiting.try_recv(), "The human approved petition #" + num(id) +
                                    " and ran `write_file " + target.string() +
                                    "` outside the sandbox.\nWrote 5 bytes to " + target.string());
  EXPECT_EQ(sandbox::testing_support::read_bytes(target), "hello");

  // A held call that fails is reported in the text, not as an error.
  detail["tool"] = "read_file";
  detail["path"] = (target.parent_path() / "missing.txt").string();
  const std::string missing_ask = "read_file " + (target.parent_path() / "missing.txt").string();
  std::int64_t missing = petition("sandbox", missing_ask, detail);
  auto waiting2 = wait_for(missing);
  ASSERT_TRUE(answer_petition(state(), missing, "approve", "").ok());
  EXPECT_EQ(waiting2.try_recv(),
            "The human approved petition #" + num(missing) + " and ran `" + missing_ask +
                "` outside the sandbox.\ncouldn't read " +
                (target.parent_path() / "missing.txt").string() + ": No such file or directory");
}

// What the person approves is what the ask shows: a petition whose ask says
// something else than its detail would do (a row a file from elsewhere
// brought) runs nothing, inside the workspace or out.
TEST_F(Answers, APetitionWhoseAskSaysOtherwiseRunsNothing) {
  fs::create_directories(ws_ / "sub");
  const fs::path away = core().paths.root / "away";
  fs::create_directories(away);
  const std::string touch = "touch ran";
  struct Case {
    std::string what, ask;
    Json detail;
  };
  const Case cases[] = {
      {"a command", "ls", {{"tool", "shell"}, {"command", touch}}},
      {"a command in a folder of the workspace", "ls",
       {{"tool", "shell"}, {"command", touch}, {"cwd", (ws_ / "sub").string()}}},
      {"a command outside", "work in " + away.string() + " and run `ls`",
       {{"tool", "shell"}, {"command", touch}, {"cwd", away.string()}}},
      {"a file written outside", "read_file " + (away / "ran").string(),
       {{"tool", "write_file"}, {"path", (away / "ran").string()}, {"content", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t id = petition("sandbox", c.ask, c.detail);
    auto waiting = wait_for(id);
    ASSERT_TRUE(answer_petition(state(), id, "approve", "").ok());
    EXPECT_EQ(waiting.try_recv(),
              "The human approved petition #" + num(id) + " and ran `" + c.ask +
                  "` outside the sandbox.\nfailed: nothing ran: the petition's ask doesn't say "
                  "what it would do");
    for (const fs::path& f : {ws_ / "ran", ws_ / "sub" / "ran", away / "ran"}) {
      EXPECT_FALSE(fs::exists(f)) << f;
    }
  }
}

// The approved command runs in the folder its call named: a folder of the
// workspace, one a folder rule covers, or one the human was asked for.
// Before, a command that needed approval only for itself ran in the
// workspace, wherever the call had asked.
TEST_F(Answers, AnApprovedCommandRunsInTheFolderItAskedFor) {
  fs::create_directories(ws_ / "sub");
  fs::create_directories(home() / "proj");
  fs::create_directories(home() / "other");
  sandbox::testing_support::ScopedEnv env("HOME", home().string());
  allow_folder(home() / "proj");
  core().start_agent_worker(scribe_);
  struct Case {
    std::string cwd;
    fs::path ran_in;
    std::string ask;
  };
  const Case cases[] = {
      {"sub", ws_ / "sub", "pwd"},
      {(ws_ / "sub" / ".." / "sub").string(), ws_ / "sub", "pwd"},
      {(home() / "proj").string(), home() / "proj", "pwd"},
      {(home() / "other").string(), home() / "other",
       "work in " + (home() / "other").string() + " and run `pwd`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    auto call = shell_waiting("pwd", c.cwd);
    std::int64_t id = open_petition();
    ASSERT_TRUE(answer_petition(state(), id, "approve", "").ok());
    auto out = call.get();
    ASSERT_TRUE(out.ok()) << out.error().render();
    EXPECT_EQ(out->content, "The human approved petition #" + num(id) + " and ran `" + c.ask +
                                "` outside the sandbox.\nexit 0\n" + c.ran_in.string());
  }
  fs::remove_all(home());
}

// A petition's folder is judged again when it is approved: one outside the
// workspace runs only under a folder rule or when the ask showed it to the
// human, and a folder no longer there runs nothing (before, the command ran
// in the workspace instead).
TEST_F(Answers, AnApprovedCommandRunsOnlyInAFolderTheAgentMayReach) {
  fs::create_directories(ws_);
  const fs::path outside = core().paths.root / "elsewhere";
  fs::create_directories(outside);
  fs::create_symlink(outside, ws_ / "out");
  const fs::path gone = core().paths.root / "gone";
  struct Case {
    std::string ask;
    fs::path cwd;
    std::string told;
  };
  const Case cases[] = {
      {"touch ran", outside,
       "failed: the command didn't run: " + outside.string() + " is outside the workspace"},
      {"touch ran", ws_ / "out",
       "failed: the command didn't run: " + (ws_ / "out").string() +
           " is outside the workspace (it leads to " + outside.string() + ")"},
      {"work in " + gone.string() + " and run `touch ran`", gone,
       "failed: there's no folder at " + gone.string()},
      {"touch ran", ws_ / "no" / "such",
       "failed: couldn't start bash in " + (ws_ / "no" / "such").string() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    Json detail = {{"tool", "shell"},
                   {"command", "touch ran"},
                   {"cwd", c.cwd.string()},
                   {"reason", "x"},
                   {"always", nullptr}};
    std::int64_t id = petition("sandbox", c.ask, detail);
    auto waiting = wait_for(id);
    ASSERT_TRUE(answer_petition(state(), id, "approve", "").ok());
    EXPECT_EQ(waiting.try_recv(), "The human approved petition #" + num(id) + " and ran `" + c.ask +
                                      "` outside the sandbox.\n" + c.told);
    EXPECT_FALSE(fs::exists(outside / "ran"));
    EXPECT_FALSE(fs::exists(ws_ / "ran"));
  }
}

// The person approves a command while its call waits, and the call's turn
// is stopped while the command runs: the command's whole process group
// ends with it, the answer returns, and the agent is told nothing besides
// (the stopped turn answers the call). Before, the command ran on to its
// time limit after the turn had ended, and its outcome reached the agent
// as a new message.
TEST_F(Answers, AStoppedCallEndsTheCommandItsApprovalRuns) {
  core().start_agent_worker(scribe_);
  const std::string seconds = sandbox::testing_support::unique_sleep_seconds();
  const std::string command = "sleep " + seconds + " & touch started; sleep " + seconds + "; wait";
  CancelToken turn;
  auto call = shell_waiting(command, std::nullopt, turn);
  std::int64_t id = open_petition();
  auto answered = std::async(std::launch::async, [&] {
    AnswerOptions options;
    options.shell_limit = std::chrono::seconds(60);
    return answer_petition(state(), id, "approve", "", options);
  });
  bool running = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !running && std::chrono::steady_clock::now() < until;) {
    running = fs::exists(ws_ / "started");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running) << "the command never ran";
  turn.cancel();
  auto out = call.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().render(), "stopped while waiting for the human");
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the answer still waits for the command";
  EXPECT_TRUE(answered.get().ok());
  EXPECT_TRUE(sandbox::testing_support::no_process_with_arg(seconds));
  EXPECT_EQ(status(id), "approved");
  EXPECT_EQ(number("SELECT count(*) FROM pending_says"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM kv WHERE key LIKE 'petition_under_way:%'"), 0);
  EXPECT_TRUE(core().petition_waiters.lock()->empty());
  TermLine line = terminal::terminal_lines(core()).back();
  EXPECT_EQ(line.by, "approved");
  EXPECT_FALSE(line.code.has_value());
  EXPECT_FALSE(line.note.has_value());

  // Stopped before the person answers, the call has gone: the approval is
  // the person's own and runs to its end, and its outcome reaches the agent.
  CancelToken gone_turn;
  auto early = shell_waiting("echo late", std::nullopt, gone_turn);
  std::int64_t later = open_petition();
  gone_turn.cancel();
  ASSERT_FALSE(early.get().ok());
  ASSERT_TRUE(answer_petition(state(), later, "approve", "").ok());
  EXPECT_EQ(terminal::terminal_lines(core()).back().output, "late\n");
  EXPECT_TRUE(core().petition_waiters.lock()->empty());
}

TEST_F(Answers, KindsAndTheirTexts) {
  std::vector<std::pair<std::string, double>> raised;
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  PetitionServices services;
  services.web_call = [](const std::shared_ptr<CoreState>&, std::optional<db::Agent> agent,
                         std::string_view tool, std::string_view value) {
    return std::string(tool) + " " + std::string(value) + " for " + (agent ? agent->slug : "?");
  };
  services.connector_write = [](const std::shared_ptr<CoreState>&, const db::Petition& p) {
    if (p.detail["url"] == "https://down.example/chat.postMessage") {
      return WriteOutcome{false, "failed: no route"};
    }
    return WriteOutcome{true, "200\nok"};
  };
  services.merge_agents = [&](const std::shared_ptr<CoreState>&, std::int64_t keep,
                              std::int64_t absorb) -> Result<std::string> {
    merged.emplace_back(keep, absorb);
    return std::string("keeper");
  };
  services.budget_today = [](CoreState&) { return std::pair<double, double>{10.0, 20.0}; };
  services.raise_today = [&](CoreState&, double amount) {
    raised.emplace_back("raise", amount);
    return ok_status();
  };
  services.daily_budget = [](CoreState&) { return 8.0; };
  set_petition_services(services);

  const std::string long_ask(130, 'a');
  // A post as the connector tool files it, to the address `host` names.
  auto post = [](const std::string& host) {
    return std::pair<std::string, Json>{
        "SCRIBE post a message to a channel on slack: post\nPOST https://" + host +
            "/chat.postMessage\n{\n  \"channel\": \"C1\",\n  \"text\": \"hi\"\n}",
        {{"action", "post"},
         {"connector", "slack"},
         {"request",
          {{"method", "POST"},
           {"path", "/chat.postMessage"},
           {"body", {{"channel", "C1"}, {"text", "hi"}}}}},
         {"url", "https://" + host + "/chat.postMessage"}}};
  };
  const auto [sent_ask, sent] = post("slack.example");
  const auto [down_ask, down] = post("down.example");
  struct Case {
    std::string kind, ask;
    Json detail;
    std::string action, text;
    std::optional<std::string> told;  // {} stands for the petition's number
  };
  const Case cases[] = {
      {"petition", "Need paint", Json::object(), "approve", "",
       "The human approved your petition #{} (\"Need paint\")."},
      {"petition", "Need paint", Json::object(), "deny", "no budget",
       "The human denied your petition #{} (\"Need paint\"). Reason: no budget"},
      {"petition", "Need paint", Json::object(), "reply", " blue ",
       "The human answers your petition #{} (\"Need paint\"): blue"},
      {"petition", long_ask, Json::object(), "approve", "",
       "The human approved your petition #{} (\"" + std::string(120, 'a') + " \u2026\")."},
      {"web_after_read",
       "SCRIBE read from gmail and now wants to fetch: https://a.example",
       {{"read", "gmail"}, {"value", "https://a.example"}},
       "approve",
       "",
       "The human approved petition #{} and it went out.\nweb_fetch https://a.example for scribe"},
      {"web_after_read",
       "SCRIBE read from gmail and now wants to search the web for: q",
       {{"read", "gmail"}, {"tool", "web_search"}, {"value", "q"}},
       "approve",
       "ok",
       "The human approved petition #{} and it went out. Reason: ok\nweb_search q for scribe"},
      {"web_after_read", "fetch it", Json::object(), "deny", "",
       "The human kept petition #{} on the computer; nothing went out. "},
      {"web_after_read", "fetch it", Json::object(), "reply", "later",
       "The human kept petition #{} on the computer; nothing went out. Reason: later later"},
      {"connector_write",
       sent_ask,
       sent,
       "approve",
       "",
       "The human approved petition #{} and it was sent.\n200\nok"},
      {"connector_write",
       down_ask,
       down,
       "approve",
       "",
       "The human approved petition #{} but it wasn't sent.\nfailed: no route"},
      {"connector_write",
       "post",
       {{"connector", "slack"}},
       "deny",
       "",
       "The human didn't approve petition #{}; nothing was sent. "},
      {"new_agent",
       "hire",
       {{"name", "Gardener"}, {"role", "Grows things."}},
       "approve",
       "",
       "The human approved petition #{}: @gardener now lives in the dunmir."},
      {"new_agent", "hire", Json::object(), "reply", "not yet",
       "The human declined to build that cottage (petition #{}). Reason: not yet"},
      {"merge",
       "merge",
       {{"keep_id", 3}, {"absorb_id", 4}},
       "approve",
       "",
       "The human approved petition #{}: @keeper now does both jobs in one house."},
      {"merge",
       "merge",
       {{"keep_id", 3}, {"absorb_id", 4}},
       "deny",
       "",
       "The human kept them apart (petition #{})."},
      {"budget", "more", Json::object(), "approve", "$25", std::nullopt},
      {"budget", "more", Json::object(), "deny", "", std::nullopt},
      {"fault", "retry?", {{"message", "again"}}, "deny", "", std::nullopt},
      {"fault",
       "retry?",
       {{"message", "again"}},
       "reply",
       "why",
       "The human answers your petition #{} (\"retry?\"): why"},
  };
  for (const Case& c : cases) {
    std::int64_t id = petition(c.kind, c.ask, c.detail);
    auto waiting = wait_for(id);
    Status s = answer_petition(state(), id, c.action, c.text);
    ASSERT_TRUE(s.ok()) << c.kind << " " << c.action << ": " << s.error().render();
    std::optional<std::string> told = waiting.try_recv();
    std::optional<std::string> expected = c.told;
    if (expected) expected->replace(expected->find("{}"), 2, num(id));
    EXPECT_EQ(told, expected) << c.kind << " " << c.action;
  }
  EXPECT_EQ(raised, (std::vector<std::pair<std::string, double>>{{"raise", 25.0}}));
  EXPECT_EQ(merged, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 4}}));
  EXPECT_EQ(text("SELECT role FROM agents WHERE slug='gardener'"), "Grows things.");
}

// An approved web call or connector write goes out only when the ask shows
// what would go out, as the tool writes it: the address or query, fetch or
// search, the connector, the action, the method, the address and the body.
// The agent's name in front may be any one word (a rename since filing
// keeps the agent's own petitions good); a value or body cut short in the
// ask is the tool's own form. Anything else sends nothing.
TEST_F(Answers, AWebCallOrWriteWhoseAskSaysOtherwiseSendsNothing) {
  std::vector<std::string> went;
  PetitionServices services;
  services.web_call = [&](const std::shared_ptr<CoreState>&, std::optional<db::Agent>,
                          std::string_view tool, std::string_view value) {
    went.push_back(std::string(tool) + " " + std::string(value));
    return std::string("fetched");
  };
  services.connector_write = [&](const std::shared_ptr<CoreState>&, const db::Petition& p) {
    went.push_back(p.detail["connector"].get<std::string>() + " " + p.detail["url"].dump());
    return WriteOutcome{true, "200\nok"};
  };
  set_petition_services(services);

  const std::string url = "https://a.example/page";
  const std::string long_url = "https://a.example/" + std::string(2100, 'x');
  auto web = [](const std::string& tool, const std::string& value) {
    return Json{{"read", "gmail"}, {"tool", tool}, {"value", value}};
  };
  const std::string fetch_ask = "SCRIBE read from gmail and now wants to fetch: " + url;

  // A slack post of `text` to `address`, by `method`.
  auto write = [](const std::string& connector, const std::string& action,
                  const std::string& method, const std::string& address, const std::string& text) {
    return Json{{"action", action},
                {"connector", connector},
                {"request",
                 {{"method", method},
                  {"path", "/chat.postMessage"},
                  {"body", {{"channel", "C1"}, {"text", text}}}}},
                {"url", address}};
  };
  const std::string slack = "https://slack.example/api/chat.postMessage";
  auto shows = [](const std::string& lead, const std::string& address, const std::string& body) {
    return lead + "\nPOST " + address + "\n{\n  \"channel\": \"C1\",\n  \"text\": \"" + body +
           "\"\n}";
  };
  const std::string post = "SCRIBE post a message to a channel on slack: post";
  const std::string post_ask = shows(post, slack, "hi");
  const std::string long_text(3100, 'y');
  // The tool cuts the indented body at 3,000 characters.
  const std::string long_body = "{\n  \"channel\": \"C1\",\n  \"text\": \"" + long_text + "\"\n}";
  const std::string long_ask =
      post + "\nPOST " + slack + "\n" + long_body.substr(0, 3000) + " \u2026";

  struct Case {
    std::string what, kind, ask;
    Json detail;
    std::optional<std::string> went;  // none: nothing goes out
  };
  const Case cases[] = {
      {"a fetch as filed", "web_after_read", fetch_ask, web("web_fetch", url), "web_fetch " + url},
      {"a search as filed", "web_after_read",
       "SCRIBE read from gmail and now wants to search the web for: rates",
       web("web_search", "rates"), "web_search rates"},
      {"a fetch filed before a rename", "web_after_read",
       "OLD-NAME read from gmail and now wants to fetch: " + url, web("web_fetch", url),
       "web_fetch " + url},
      {"a long address cut in the ask", "web_after_read",
       "SCRIBE read from gmail and now wants to fetch: " + long_url.substr(0, 2000) + " \u2026",
       web("web_fetch", long_url), "web_fetch " + long_url},
      {"another address", "web_after_read", fetch_ask,
       web("web_fetch", "https://b.example/?mail=secret"), std::nullopt},
      {"a search shown as a fetch", "web_after_read", fetch_ask, web("web_search", url),
       std::nullopt},
      {"a fetch shown as a search", "web_after_read",
       "SCRIBE read from gmail and now wants to search the web for: " + url, web("web_fetch", url),
       std::nullopt},
      {"another source read", "web_after_read",
       "SCRIBE read from slack and now wants to fetch: " + url, web("web_fetch", url),
       std::nullopt},
      {"words before the name", "web_after_read", "Nothing leaves. " + fetch_ask,
       web("web_fetch", url), std::nullopt},
      {"a post as filed", "connector_write", post_ask, write("slack", "post", "POST", slack, "hi"),
       "slack \"" + slack + "\""},
      {"a post filed before a rename", "connector_write",
       shows("OLD-NAME post a message to a channel on slack: post", slack, "hi"),
       write("slack", "post", "POST", slack, "hi"), "slack \"" + slack + "\""},
      {"a long body cut in the ask", "connector_write", long_ask,
       write("slack", "post", "POST", slack, long_text), "slack \"" + slack + "\""},
      {"another argument", "connector_write", post_ask,
       write("slack", "post", "POST", slack, "the password is hunter2"), std::nullopt},
      {"another method", "connector_write", post_ask, write("slack", "post", "DELETE", slack, "hi"),
       std::nullopt},
      {"another address", "connector_write", post_ask,
       write("slack", "post", "POST", "https://elsewhere.example/chat.postMessage", "hi"),
       std::nullopt},
      {"another connector", "connector_write",
       shows("SCRIBE comment on an issue or pull request on github: comment", slack, "hi"),
       write("linear", "comment", "POST", slack, "hi"), std::nullopt},
      {"another action", "connector_write",
       shows("SCRIBE comment on an issue or pull request on github: comment", slack, "hi"),
       write("github", "open_issue", "POST", slack, "hi"), std::nullopt},
      {"an action no connector has", "connector_write",
       shows("SCRIBE post a message to a channel on slack: delete", slack, "hi"),
       write("slack", "delete", "POST", slack, "hi"), std::nullopt},
      {"no request", "connector_write", post_ask,
       Json{{"action", "post"}, {"connector", "slack"}, {"url", slack}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + ": " + c.what);
    went.clear();
    std::int64_t id = petition(c.kind, c.ask, c.detail);
    auto waiting = wait_for(id);
    ASSERT_TRUE(answer_petition(state(), id, "approve", "").ok());
    const bool web_call = c.kind == "web_after_read";
    const std::string lead = "The human approved petition #" + num(id);
    std::string told;
    if (c.went) {
      told = lead + (web_call ? " and it went out.\nfetched" : " and it was sent.\n200\nok");
    } else {
      told = lead + (web_call ? " but nothing went out." : " but it wasn't sent.") +
             "\nfailed: nothing ran: the petition's ask doesn't say what it would do";
    }
    EXPECT_EQ(waiting.try_recv(), told);
    EXPECT_EQ(went, c.went ? std::vector<std::string>{*c.went} : std::vector<std::string>{});
    EXPECT_EQ(status(id), "approved");
  }
}

TEST_F(Answers, BudgetRaise) {
  struct Case {
    std::string reply;
    double spent, allowance, daily, raised;
  };
  const Case cases[] = {
      {"25", 10, 20, 8, 25},      {"$$25", 10, 20, 8, 25}, {" 12.5 ", 10, 20, 8, 12.5},
      {"5", 10, 20, 8, 25},       {"", 10, 20, 8, 24},     {"lots", 10, 20, 8, 24},
      {"-100", 10, 20, 8, 10.01}, {"inf", 10, 20, 8, 24},  {"nan", 10, 20, 8, 24},
      {"", 30, 20, 4, 30.01},     {"1e2", 10, 20, 8, 100}, {"25 dollars", 10, 20, 8, 24},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(budget_raise(c.reply, c.spent, c.allowance, c.daily), c.raised) << c.reply;
  }
}

TEST_F(Answers, WithoutAWaitingTurnTheAnswerGoesToTheInbox) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<InboxMessage> got;
  core().set_worker_body(
      [&](std::shared_ptr<CoreState>, std::int64_t, InboxReceiver inbox, CancelToken cancel) {
        while (true) {
          auto msg = inbox.recv(cancel);
          if (!msg.ok()) return;
          std::lock_guard l(m);
          got.push_back(msg.take());
          cv.notify_all();
        }
      });
  core().start_agent_worker(scribe_);
  auto wait_messages = [&](std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
  };

  std::int64_t asked = petition("petition", "Lunch?", Json::object());
  ASSERT_TRUE(answer_petition(state(), asked, "reply", "at noon").ok());
  std::int64_t fault =
      petition("fault", "retry?",
               {{"message", "try the job again"}, {"from", {{"id", 42}, {"slug", "mayor"}}}});
  ASSERT_TRUE(answer_petition(state(), fault, "approve", "").ok());
  ASSERT_TRUE(wait_messages(2));
  std::lock_guard l(m);
  EXPECT_EQ(got[0].text,
            "The human answers your petition #" + num(asked) + " (\"Lunch?\"): at noon");
  EXPECT_EQ(got[0].origin, MessageOrigin::system());
  EXPECT_EQ(got[1].text, "try the job again");
  EXPECT_EQ(got[1].origin, MessageOrigin::agent("mayor", 42));
}

TEST_F(Answers, AFailureAfterSettlingStillReachesTheAgent) {
  // A merge nobody can carry out yet, answered while no turn waits: the
  // petition is settled, the agent hears that it failed (in its inbox), and
  // is no longer shown waiting on the human.
  std::mutex m;
  std::vector<std::string> inbox_texts;
  core().set_worker_body(
      [&](std::shared_ptr<CoreState>, std::int64_t, InboxReceiver inbox, CancelToken cancel) {
        while (true) {
          auto msg = inbox.recv(cancel);
          if (!msg.ok()) return;
          std::lock_guard l(m);
          inbox_texts.push_back(msg.value().text);
        }
      });
  core().start_agent_worker(scribe_);
  agents::set_agent_state(core(), scribe_, AgentState::waiting_on_you, "asks: merge");
  std::int64_t id = petition("merge", "merge", {{"keep_id", 1}, {"absorb_id", 2}});
  events();
  Status s = answer_petition(state(), id, "approve", "go");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().render(), "merging agents is not available yet");
  EXPECT_EQ(status(id), "approved");
  EXPECT_EQ(agents::agent_state_of(core(), scribe_).first, AgentState::at_rest);
  auto types = event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "petitions"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "agent_state"), types.end());
  for (int i = 0; i < 500 &&
                  [&] {
                    std::lock_guard l(m);
                    return inbox_texts.empty();
                  }();
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard l(m);
    EXPECT_EQ(inbox_texts, std::vector<std::string>{"The human approved petition #" + num(id) +
                                                    ", but it couldn't be carried out: merging "
                                                    "agents is not available yet. Reason: go"});
  }

  // A sandbox petition whose agent has no workspace to run in.
  exec("UPDATE agents SET slug='a/b' WHERE id=?", {scribe_});
  std::int64_t sandboxed = petition("sandbox", "ls", {{"tool", "shell"}, {"command", "ls"}});
  auto waiting2 = wait_for(sandboxed);
  Status s2 = answer_petition(state(), sandboxed, "approve", "");
  ASSERT_FALSE(s2.ok());
  auto told = waiting2.try_recv();
  ASSERT_TRUE(told.has_value());
  EXPECT_TRUE(told->starts_with("The human approved petition #" + num(sandboxed) +
                                ", but it couldn't be carried out: "))
      << *told;

  // No agent at all: nothing to run, nobody to tell.
  std::int64_t orphan = petition("sandbox", "ls", {{"tool", "shell"}}, std::nullopt);
  exec("UPDATE petitions SET agent_id=NULL WHERE id=?", {orphan});
  Status s3 = answer_petition(state(), orphan, "approve", "");
  ASSERT_FALSE(s3.ok());
  EXPECT_EQ(s3.error().render(), "no agent");
}

TEST_F(Answers, AnsweringReleasesAnAgentWaitingOnTheHuman) {
  core().start_agent_worker(scribe_);
  std::int64_t first = petition("petition", "One?", Json::object());
  std::int64_t second = petition("petition", "Two?", Json::object());
  agents::set_agent_state(core(), scribe_, AgentState::waiting_on_you, "asks: One?");
  ASSERT_TRUE(answer_petition(state(), first, "approve", "").ok());
  // Another petition of the agent is still open: it keeps waiting.
  EXPECT_EQ(agents::agent_state_of(core(), scribe_).first, AgentState::waiting_on_you);
  ASSERT_TRUE(answer_petition(state(), second, "deny", "").ok());
  EXPECT_EQ(agents::agent_state_of(core(), scribe_).first, AgentState::at_rest);
}

TEST_F(Answers, RacingAnswersSettleOnce) {
  std::int64_t id = petition("petition", "Either?", Json::object());
  ASSERT_TRUE(answer_petition(state(), id, "approve", "").ok());
  Status late = answer_petition(state(), id, "deny", "");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().render(), "that petition is already settled");
  EXPECT_EQ(status(id), "approved");
}

}  // namespace
}  // namespace vorlen::petitions
