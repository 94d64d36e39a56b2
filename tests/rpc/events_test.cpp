// The events in both forms: the text form keeps the declared key order with
// "type" first, the value form sorts every object's keys; both hold the same
// keys and values, nulls included.
#include "core/rpc/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace vorlen::rpc {
namespace {

db::Petition petition(std::int64_t id) {
  db::Petition p;
  p.id = id;
  p.vorlen_id = 1;
  p.kind = "web";
  p.ask = "may I look this up?";
  p.detail = OrderedJson::parse(R"({"url":"https://example.invalid","b":1})");
  p.status = "open";
  p.created_at = "2025-03-04T09:15:02+01:00";
  return p;
}

TermLine running_line() {
  TermLine t;
  t.id = 4;
  t.at = "09:15:02";
  t.agent_id = 2;
  t.slug = "mira";
  t.by = "you";
  t.command = "ls";
  return t;
}

struct Case {
  const char* name;
  Event event;
  const char* text;   // the web view's form
  const char* value;  // the phone's form (inside "event")
};

TEST(Events, BothFormsOfEveryKind) {
  db::ChatItem first{"9:0", "2025-03-04T09:15:02+01:00", "human", std::nullopt, "hi", false};
  db::ChatItem second{"8:1", "2025-03-04T09:15:03+01:00", "from", "ben", "ok", true};
  CallInfo call{"mira", "rehearsal", 120, 0.5, 800, "2025-03-04T09:15:02+01:00"};
  db::AgentSpend spend{3, 900, 1.25};
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();

  const Case cases[] = {
      {"agent_state without a task",
       agent_state_event(7, AgentState::working, "reading", std::nullopt),
       R"({"type":"agent_state","agent_id":7,"state":"working","label":"Working","activity":"reading","task_id":null})",
       R"({"activity":"reading","agent_id":7,"label":"Working","state":"working","task_id":null,"type":"agent_state"})"},
      {"agent_state halted with a task", agent_state_event(7, AgentState::halted, "", 12),
       R"x({"type":"agent_state","agent_id":7,"state":"halted","label":"Halted (budget)","activity":"","task_id":12})x",
       R"x({"activity":"","agent_id":7,"label":"Halted (budget)","state":"halted","task_id":12,"type":"agent_state"})x"},
      {"stream escapes quotes, backslashes and controls", stream_event(1, 2, "a\"b\\c\n\x01"),
       R"({"type":"stream","agent_id":1,"session_id":2,"text":"a\"b\\c\n\u0001"})",
       R"({"agent_id":1,"session_id":2,"text":"a\"b\\c\n\u0001","type":"stream"})"},
      {"stream_end", stream_end_event(1, 2), R"({"type":"stream_end","agent_id":1,"session_id":2})",
       R"({"agent_id":1,"session_id":2,"type":"stream_end"})"},
      {"chat keeps its entries in order", chat_event(1, 2, {first, second}),
       R"({"type":"chat","agent_id":1,"session_id":2,"items":[{"id":"9:0","at":"2025-03-04T09:15:02+01:00","kind":"human","peer":null,"text":"hi","is_error":false},{"id":"8:1","at":"2025-03-04T09:15:03+01:00","kind":"from","peer":"ben","text":"ok","is_error":true}]})",
       R"({"agent_id":1,"items":[{"at":"2025-03-04T09:15:02+01:00","id":"9:0","is_error":false,"kind":"human","peer":null,"text":"hi"},{"at":"2025-03-04T09:15:03+01:00","id":"8:1","is_error":true,"kind":"from","peer":"ben","text":"ok"}],"session_id":2,"type":"chat"})"},
      {"ribbon", ribbon_event(3, 4, "ask"), R"({"type":"ribbon","from":3,"to":4,"kind":"ask"})",
       R"({"from":3,"kind":"ask","to":4,"type":"ribbon"})"},
      {"spend", spend_event(2, spend, 1.5, 5, call),
       R"({"type":"spend","agent_id":2,"spend":{"calls":3,"tokens":900,"cost":1.25},"today":1.5,"budget":5.0,"call":{"agent":"mira","model":"rehearsal","tokens":120,"cost":0.5,"ms":800,"at":"2025-03-04T09:15:02+01:00"}})",
       R"({"agent_id":2,"budget":5.0,"call":{"agent":"mira","at":"2025-03-04T09:15:02+01:00","cost":0.5,"model":"rehearsal","ms":800,"tokens":120},"spend":{"calls":3,"cost":1.25,"tokens":900},"today":1.5,"type":"spend"})"},
      {"spend with amounts that are not finite", spend_event(2, spend, nan, inf, call),
       R"({"type":"spend","agent_id":2,"spend":{"calls":3,"tokens":900,"cost":1.25},"today":null,"budget":null,"call":{"agent":"mira","model":"rehearsal","tokens":120,"cost":0.5,"ms":800,"at":"2025-03-04T09:15:02+01:00"}})",
       R"({"agent_id":2,"budget":null,"call":{"agent":"mira","at":"2025-03-04T09:15:02+01:00","cost":0.5,"model":"rehearsal","ms":800,"tokens":120},"spend":{"calls":3,"cost":1.25,"tokens":900},"today":null,"type":"spend"})"},
      {"petitions with none open", petitions_event({}), R"({"type":"petitions","open":[]})",
       R"({"open":[],"type":"petitions"})"},
      {"petitions keep a detail object as an object", petitions_event({petition(5)}),
       R"({"type":"petitions","open":[{"id":5,"vorlen_id":1,"agent_id":null,"agent":null,"kind":"web","ask":"may I look this up?","detail":{"url":"https://example.invalid","b":1},"status":"open","reply":null,"created_at":"2025-03-04T09:15:02+01:00","resolved_at":null}]})",
       R"({"open":[{"agent":null,"agent_id":null,"ask":"may I look this up?","created_at":"2025-03-04T09:15:02+01:00","detail":{"b":1,"url":"https://example.invalid"},"id":5,"kind":"web","reply":null,"resolved_at":null,"status":"open","vorlen_id":1}],"type":"petitions"})"},
      {"agents", agents_event(), R"({"type":"agents"})", R"({"type":"agents"})"},
      {"library", library_event(3), R"({"type":"library","vorlen_id":3})",
       R"({"type":"library","vorlen_id":3})"},
      {"notes", notes_event(3), R"({"type":"notes","agent_id":3})",
       R"({"agent_id":3,"type":"notes"})"},
      {"run", run_event(2, true, false), R"({"type":"run","busy":2,"stopped":true,"halted":false})",
       R"({"busy":2,"halted":false,"stopped":true,"type":"run"})"},
      {"budget", budget_event(0.25, 0, true),
       R"({"type":"budget","today":0.25,"budget":0.0,"halted":true})",
       R"({"budget":0.0,"halted":true,"today":0.25,"type":"budget"})"},
      {"budget not finite", budget_event(inf, nan, false),
       R"({"type":"budget","today":null,"budget":null,"halted":false})",
       R"({"budget":null,"halted":false,"today":null,"type":"budget"})"},
      {"roads", roads_event(), R"({"type":"roads"})", R"({"type":"roads"})"},
      {"session", session_event(9), R"({"type":"session","agent_id":9})",
       R"({"agent_id":9,"type":"session"})"},
      {"settings", settings_event(), R"({"type":"settings"})", R"({"type":"settings"})"},
      {"reloaded", reloaded_event(), R"({"type":"reloaded"})", R"({"type":"reloaded"})"},
      {"devices", devices_event(), R"({"type":"devices"})", R"({"type":"devices"})"},
      {"notice", notice_event("Google sign-in: denied"),
       R"({"type":"notice","text":"Google sign-in: denied"})",
       R"({"text":"Google sign-in: denied","type":"notice"})"},
      {"terminal line still running", terminal_event(running_line()),
       R"({"type":"terminal","line":{"id":4,"at":"09:15:02","agent_id":2,"slug":"mira","by":"you","command":"ls","output":null,"code":null,"note":null}})",
       R"({"line":{"agent_id":2,"at":"09:15:02","by":"you","code":null,"command":"ls","id":4,"note":null,"output":null,"slug":"mira"},"type":"terminal"})"},
  };

  std::set<std::string> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_text(c.event), c.text);
    EXPECT_EQ(json_text(event_value(c.event)), c.value);
    EXPECT_EQ(json_text(event_frame(c.event)), std::string(R"({"event":)") + c.value + "}");
    kinds.insert(c.event.type());
  }
  // Every kind is covered, and each constructor tags with a declared kind.
  EXPECT_EQ(kinds, std::set<std::string>(std::begin(kEventKinds), std::end(kEventKinds)));
}

TEST(Events, TextFormAppendsToTheBuffer) {
  std::string buf = "data: ";
  write_event_text(run_event(0, false, false), buf);
  EXPECT_EQ(buf, R"(data: {"type":"run","busy":0,"stopped":false,"halted":false})");
}

TEST(Events, TerminalLineKeepsAnExitCodeOfMinusOne) {
  TermLine t = running_line();
  t.output = "no such file";
  t.code = -1;
  t.note = "the sandbox stopped this (no network, no writes outside the workspace)";
  Json v = event_value(terminal_event(t));
  EXPECT_EQ(v["line"]["code"], -1);
  EXPECT_EQ(v["line"]["id"], 4u);
  EXPECT_EQ(v["line"]["output"], "no such file");
}

}  // namespace
}  // namespace vorlen::rpc
