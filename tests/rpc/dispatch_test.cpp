// The dispatcher frame and the rpc command: one arm per operation, {} for
// nothing to report, errors with their causes, the forwarding seams of the
// human's direct control, select_vorlen's check, and the lines the command
// writes to standard error.
#include "core/rpc/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/db/kv.h"
#include "core/rpc/command.h"
#include "core/rpc/views.h"
#include "tests/platform/platform_test_util.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::rpc {
namespace {

using testing_support::CoreFixture;
using testing_support::run;

// Clears the registered services when a case ends.
struct ServicesGuard {
  ~ServicesGuard() { set_control_services({}); }
};

// Unsets VORLEN_TRACE for a case, or sets it, and restores it after.
struct TraceEnv {
  explicit TraceEnv(bool on) {
    if (const char* v = std::getenv("VORLEN_TRACE")) saved_ = v;
    if (on) {
      ::setenv("VORLEN_TRACE", "", 1);
    } else {
      ::unsetenv("VORLEN_TRACE");
    }
  }
  ~TraceEnv() {
    if (saved_) {
      ::setenv("VORLEN_TRACE", saved_->c_str(), 1);
    } else {
      ::unsetenv("VORLEN_TRACE");
    }
  }
  std::optional<std::string> saved_;
};

std::string error_of(const Result<Json>& r) {
  return r.ok() ? "<ok: " + json_text(*r) + ">" : r.error().render();
}

// Every alternative of the request variant, default-constructed.
template <std::size_t... I>
std::vector<Rpc> every_request(std::index_sequence<I...>) {
  return {Rpc(std::variant_alternative_t<I, Rpc::Value>{})...};
}

TEST(Dispatch, ControlOperationsForwardToTheirServicesAndAnswerEmptyObjects) {
  CoreFixture f;
  ServicesGuard guard;
  std::vector<std::string> calls;
  ControlServices s;
  s.stop_all = [&](const std::shared_ptr<CoreState>&) -> Status {
    calls.push_back("stop_all");
    return ok_status();
  };
  s.raise_today = [&](const std::shared_ptr<CoreState>&, double amount) -> Status {
    calls.push_back("raise_today " + std::to_string(amount));
    return ok_status();
  };
  s.answer = [&](const std::shared_ptr<CoreState>&, std::int64_t id, const std::string& action,
                 const std::string& text) -> Status {
    calls.push_back("answer " + std::to_string(id) + " " + action + " [" + text + "]");
    return ok_status();
  };
  s.stop_task = [&](const std::shared_ptr<CoreState>&,
                    const Rpc::StopTask& r) -> Result<std::int64_t> {
    calls.push_back("stop_task " + std::to_string(r.agent_id.value_or(-1)));
    return 2;
  };
  s.say = [&](const std::shared_ptr<CoreState>&, const Rpc::Say& r) -> Result<Json> {
    calls.push_back("say " + r.text);
    return Json::object();
  };
  s.terminal_run = [&](const std::shared_ptr<CoreState>&, std::int64_t agent_id,
                       const std::string& command) -> Result<TermLine> {
    calls.push_back("terminal_run " + command);
    TermLine line;
    line.id = 9;
    line.at = "10:00:00";
    line.agent_id = agent_id;
    line.slug = "ada";
    line.by = "you";
    line.command = command;
    line.output = "out";
    line.code = 0;
    return line;
  };
  set_control_services(s);

  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"stop_all"})", "{}"},
      {R"({"op":"stop_all"})", "{}"},
      {R"({"op":"raise_today","amount":0})", "{}"},
      {R"({"op":"answer","petition_id":4,"action":"approve","text":""})", "{}"},
      {R"({"op":"stop_task","agent_id":7})", R"({"stopped":2})"},
      {R"({"op":"say","agent_id":null,"text":"hello"})", "{}"},
      {R"({"op":"terminal_run","agent_id":3,"command":"ls"})",
       R"({"agent_id":3,"at":"10:00:00","by":"you","code":0,"command":"ls","id":9,"note":null,"output":"out","slug":"ada"})"},
  };
  for (auto [request, answer] : cases) {
    auto r = run(f, request);
    ASSERT_TRUE(r.ok()) << request << ": " << error_of(r);
    EXPECT_EQ(json_text(*r), answer) << request;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"stop_all", "stop_all", "raise_today 0.000000",
                                             "answer 4 approve []", "stop_task 7", "say hello",
                                             "terminal_run ls"}));
}

TEST(Dispatch, WithoutTheirServicesControlOperationsAreNotAvailable) {
  CoreFixture f;
  for (const char* request :
       {R"({"op":"stop_all"})", R"({"op":"raise_today","amount":3.5})",
        R"({"op":"answer","petition_id":1,"action":"deny","text":""})",
        R"({"op":"say","text":"hi"})", R"({"op":"stop_task","agent_id":1})",
        R"({"op":"terminal_run","agent_id":1,"command":"ls"})", R"({"op":"resume_paused"})"}) {
    EXPECT_EQ(error_of(run(f, request)), "not available yet") << request;
  }
}

TEST(Dispatch, AServiceErrorKeepsItsCauses) {
  CoreFixture f;
  ServicesGuard guard;
  ControlServices s;
  s.answer = [](const std::shared_ptr<CoreState>&, std::int64_t, const std::string&,
                const std::string&) -> Status {
    return Error::wrap("couldn't carry out the answer", Error("petition 3 is not open"));
  };
  set_control_services(s);
  TraceEnv trace(false);
  ::testing::internal::CaptureStderr();
  auto answer = rpc_command(
      f.state(), Json::parse(R"({"op":"answer","petition_id":3,"action":"approve","text":""})"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "couldn't carry out the answer: petition 3 is not open");
  EXPECT_EQ(err, "[rpc] answer failed: couldn't carry out the answer: petition 3 is not open\n");
}

TEST(Dispatch, AnExceptionBecomesTheOperationsError) {
  CoreFixture f;
  ServicesGuard guard;
  ControlServices s;
  s.stop_all = [](const std::shared_ptr<CoreState>&) -> Status {
    Json("not an object").at("key");  // throws
    return ok_status();
  };
  set_control_services(s);
  auto r = run(f, R"({"op":"stop_all"})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().render().find("cannot use at() with string"), std::string::npos)
      << r.error().render();
}

TEST(Dispatch, SnapshotAndTerminalLogResultsHaveSortedKeys) {
  CoreFixture f;
  f.found("One");
  auto snapshot = run(f, R"({"op":"snapshot"})");
  ASSERT_TRUE(snapshot.ok()) << error_of(snapshot);
  EXPECT_EQ(snapshot->size(), 46u);
  EXPECT_EQ(snapshot->begin().key(), "agents");

  auto empty = run(f, R"({"op":"terminal_log"})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json_text(*empty), "[]");

  {
    auto lines = f.state()->term_log.lines.lock();
    TermLine line;
    line.id = 1;
    line.at = "09:00:00";
    line.agent_id = 2;
    line.slug = "ada";
    line.by = "you";
    line.command = "ls";
    line.output = "a\n";
    line.code = 0;
    lines->push_back(line);
    line.id = 2;
    line.output.reset();
    line.code.reset();
    lines->push_back(line);
  }
  auto log = run(f, R"({"op":"terminal_log"})");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(
      json_text(*log),
      R"([{"agent_id":2,"at":"09:00:00","by":"you","code":0,"command":"ls","id":1,"note":null,"output":"a\n","slug":"ada"},)"
      R"({"agent_id":2,"at":"09:00:00","by":"you","code":null,"command":"ls","id":2,"note":null,"output":null,"slug":"ada"}])");
}

TEST(Dispatch, SelectVorlenRefusesASettlementThatDoesNotExist) {
  CoreFixture f;
  std::int64_t one = f.found("One");
  std::int64_t two = f.found("Two");
  f.event_types();

  auto chosen = run(f, R"({"op":"select_vorlen","vorlen_id":)" + std::to_string(two) + "}");
  ASSERT_TRUE(chosen.ok()) << error_of(chosen);
  EXPECT_EQ(json_text(*chosen), "{}");
  EXPECT_EQ(f.state()->current_vorlen_id(), two);
  EXPECT_EQ(f.event_types(), std::vector<std::string>{"agents"});

  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, two + 40}) {
    auto refused = run(f, R"({"op":"select_vorlen","vorlen_id":)" + std::to_string(bad) + "}");
    EXPECT_EQ(error_of(refused), "there's no such dunmir") << bad;
  }
  EXPECT_EQ(f.state()->current_vorlen_id(), two);
  EXPECT_EQ(f.event_types(), std::vector<std::string>{});
  (void)one;
}

TEST(Dispatch, EveryOperationAnswersOnce) {
  CoreFixture f;
  f.found("One");
  // service_uninstall and diagnostics reach systemctl, the user's config
  // folder and the Desktop, save_share the Downloads: the stand-in and
  // folders of the test's own take their place.
  vorlen::testing::ScopedEnv path("PATH", std::string(VORLEN_FAKE_BIN) + ":" + std::getenv("PATH"));
  vorlen::testing::ScopedEnv config("XDG_CONFIG_HOME", f.state()->paths.root.string());
  vorlen::testing::ScopedEnv home("HOME", f.state()->paths.root.string());
  std::set<std::string> wired;
  for (Rpc& request : every_request(std::make_index_sequence<kOpCount>())) {
    std::string name(request.name());
    auto r = dispatch_rpc(f.state(), std::move(request));
    if (r.ok() || r.error().render() != kNotAvailable) wired.insert(name);
  }
  // Arms that carry their operation here, whatever else is registered.
  for (const char* op : {"snapshot", "terminal_log", "select_vorlen"})
    EXPECT_TRUE(wired.count(op)) << op;
  // Without registered services the control operations wait for theirs.
  for (const char* op : {"say", "stop_all", "raise_today", "answer", "stop_task", "terminal_run"}) {
    EXPECT_FALSE(wired.count(op)) << op;
  }
}

TEST(RpcCommand, LinesOnStandardError) {
  CoreFixture f;
  f.found("One");
  struct Case {
    const char* name;
    bool trace;
    const char* request;
    bool ok;
    const char* answer_start;
    const char* line;  // the whole of standard error
  };
  const Case cases[] = {
      {"success writes nothing", false, R"({"op":"snapshot"})", true, "", ""},
      {"traced success", true, R"({"op":"snapshot"})", true, "", "[rpc] snapshot -> ok\n"},
      {"failure", false, R"({"op":"stop_all"})", false, "not available yet",
       "[rpc] stop_all failed: not available yet\n"},
      {"traced failure writes only the trace line", true, R"({"op":"stop_all"})", false,
       "not available yet", "[rpc] stop_all -> Err(\"not available yet\")\n"},
      {"unknown operation", false, R"({"op":"fly"})", false,
       "bad request: ", "[rpc] fly failed: bad request: "},
      {"empty object", false, R"({})", false, "bad request: ", "[rpc] ? failed: bad request: "},
      {"a number", false, R"(5)", false, "bad request: ", "[rpc] ? failed: bad request: "},
      {"op that is not text", false, R"({"op":7})", false,
       "bad request: ", "[rpc] ? failed: bad request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceEnv trace(c.trace);
    ::testing::internal::CaptureStderr();
    RpcAnswer answer = rpc_command(f.state(), Json::parse(c.request));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(answer.error.rfind(c.answer_start, 0), 0u) << answer.error;
    }
    if (std::string(c.line).ends_with("\n") || std::string(c.line).empty()) {
      EXPECT_EQ(err, c.line);
    } else {
      // The reader's message follows; the line repeats the answer.
      EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
      EXPECT_EQ(err, std::string(c.line).substr(0, std::string(c.line).find("bad request: ")) +
                         answer.error + "\n");
    }
  }
  // An operation's name of any length, with a line break in it, still
  // makes one line, which shows the name's start.
  TraceEnv quiet(false);
  ::testing::internal::CaptureStderr();
  RpcAnswer answer = rpc_command(f.state(), Json{{"op", "fly\n" + std::string(100'000, 'x')}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string shown = "fly\\n" + std::string(76, 'x') + " \u2026";
  EXPECT_EQ(
      err.rfind("[rpc] " + shown + " failed: bad request: unknown variant `" + shown + "`", 0), 0u)
      << err.substr(0, 300);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err.substr(0, 300);
  EXPECT_LT(err.size(), 4'000u);
  EXPECT_FALSE(answer.ok);
}

TEST(RpcCommand, SecretsNeverReachTheLines) {
  auto request = read_rpc_text(
      R"({"op":"set_key","provider":"anthropic","key":"sk-ant-secret","check":true})");
  ASSERT_TRUE(request.ok()) << request.error().render();
  EXPECT_EQ(redact_secrets("the key sk-ant-secret was refused (sk-ant-secret)", *request),
            "the key <redacted> was refused (<redacted>)");
  EXPECT_EQ(redact_secrets("nothing secret here", *request), "nothing secret here");
}

TEST(RpcCommand, TraceQuotesTheErrorText) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", R"("plain")"},        {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},    {"two\nlines\tand\r", R"("two\nlines\tand\r")"},
      {"bell\x07", R"("bell\u{7}")"}, {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (auto [text, quoted] : cases) EXPECT_EQ(quote_text(text), quoted) << text;
}

}  // namespace
}  // namespace vorlen::rpc
