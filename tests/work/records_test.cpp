// Work records: the credit rules of closing a turn (one table of cases),
// projects and conversations, and the small shared text functions.
#include "core/work/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/db/vorlens.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::work;
using vorlen::db::Connection;
using vorlen::db::testing::count;
using vorlen::db::testing::fresh_db;
using vorlen::db::testing::must;

namespace {

constexpr std::string_view kBoot = "00112233aabbccdd";

// A settlement with two agents and two tasks of the first.
struct Village {
  Connection c = fresh_db();
  std::int64_t vorlen_id = must(db::insert_vorlen(c, "Testby", 0, 0));
  std::int64_t agent =
      must(db::insert_agent(c, vorlen_id, "mayor", "r", "p", "rehearsal", {}, true));
  std::int64_t other_agent =
      must(db::insert_agent(c, vorlen_id, "typewriter", "r", "p", "rehearsal", {}, false));
  std::int64_t task = must(insert_task(c, vorlen_id, std::nullopt, agent, TaskOrigin::human));
  std::int64_t other_task = must(insert_task(c, vorlen_id, std::nullopt, agent, TaskOrigin::agent));
};

// A turn written as a past run left it.
struct PastTurn {
  std::string status = "failed";
  double credited = 0;
  bool linked = false;                     // has `resumed_by` already
  bool other_agent = false;                // belongs to the second agent
  bool other_task = false;                 // belongs to the second task
  std::optional<std::string> ask, answer;  // texts whose fingerprints are stored
  int finished_hours_ago = 1;
};

std::int64_t write_past_turn(Village& v, const PastTurn& p) {
  std::int64_t agent = p.other_agent ? v.other_agent : v.agent;
  std::int64_t task = p.other_task ? v.other_task : v.task;
  std::int64_t id = must(insert_turn(v.c, task, agent, std::nullopt, "ffffffffffffffff"));
  std::optional<std::string> ask_hash, answer_hash;
  if (p.ask) ask_hash = text_hash(*p.ask);
  if (p.answer) answer_hash = text_hash(*p.answer);
  must(
      v.c.execute("UPDATE turns SET status=?, credited=?, resumed_by=?, ask_hash=?, answer_hash=?, "
                  "finished_at=? WHERE id=?",
                  {p.status, p.credited, p.linked ? std::optional<std::int64_t>(999) : std::nullopt,
                   ask_hash, answer_hash, hours_ago(p.finished_hours_ago), id}));
  return id;
}

std::optional<std::int64_t> resumed_by(Connection& c, std::int64_t turn) {
  return must(c.query_value<std::optional<std::int64_t>>("SELECT resumed_by FROM turns WHERE id=?",
                                                         {turn}));
}

TEST(CloseTurn, CreditRules) {
  struct Case {
    const char* name;
    std::vector<PastTurn> past;  // written before the closing turn, in order
    TurnEnd end;
    int milestones;
    std::optional<std::string> ask;     // the closing turn's ask text
    std::optional<std::string> answer;  // the answer it closes with
    double want_credit;
    double want_gain;
    std::optional<int> want_linked;  // index into `past` that becomes resumed_by
  } cases[] = {
      {"done without an answer", {}, TurnEnd::done, 0, "hi", std::nullopt, 1, 1, std::nullopt},
      {"done without an ask hash", {}, TurnEnd::done, 0, std::nullopt, "ok", 1, 1, std::nullopt},
      {"a credited repeat 23 hours ago in another task earns nothing and links nothing",
       {{.status = "done",
         .credited = 1,
         .other_task = true,
         .ask = "Fix  the roof",
         .answer = "done",
         .finished_hours_ago = 23},
        {.status = "failed", .credited = 0.5}},
       TurnEnd::done,
       0,
       "fix the ROOF",
       "Done",
       0,
       0,
       std::nullopt},
      {"the same exchange 25 hours ago is no repeat",
       {{.status = "done",
         .credited = 1,
         .other_task = true,
         .ask = "fix the roof",
         .answer = "done",
         .finished_hours_ago = 25}},
       TurnEnd::done,
       0,
       "fix the roof",
       "done",
       1,
       1,
       std::nullopt},
      {"an uncredited earlier exchange is no repeat",
       {{.status = "done",
         .credited = 0,
         .other_task = true,
         .ask = "fix the roof",
         .answer = "done"}},
       TurnEnd::done,
       0,
       "fix the roof",
       "done",
       1,
       1,
       std::nullopt},
      {"another agent's identical exchange is no repeat",
       {{.status = "done",
         .credited = 1,
         .other_agent = true,
         .ask = "fix the roof",
         .answer = "done"}},
       TurnEnd::done,
       0,
       "fix the roof",
       "done",
       1,
       1,
       std::nullopt},
      {"a different answer is no repeat",
       {{.status = "done",
         .credited = 1,
         .other_task = true,
         .ask = "fix the roof",
         .answer = "done"}},
       TurnEnd::done,
       0,
       "fix the roof",
       "roof fixed",
       1,
       1,
       std::nullopt},
      {"failed with five milestones is capped at 0.75",
       {},
       TurnEnd::failed,
       5,
       std::nullopt,
       std::nullopt,
       0.75,
       0.75,
       std::nullopt},
      {"failed with one milestone",
       {},
       TurnEnd::failed,
       1,
       std::nullopt,
       std::nullopt,
       0.25,
       0.25,
       std::nullopt},
      {"cancelled with nothing done",
       {},
       TurnEnd::cancelled,
       0,
       std::nullopt,
       std::nullopt,
       0,
       0,
       std::nullopt},
      {"failed after a failed 0.5 takes it over",
       {{.status = "failed", .credited = 0.5}},
       TurnEnd::failed,
       1,
       std::nullopt,
       std::nullopt,
       0.75,
       0.25,
       0},
      {"done after a failed 0.5 gains the rest",
       {{.status = "failed", .credited = 0.5}},
       TurnEnd::done,
       0,
       std::nullopt,
       "answer",
       1,
       0.5,
       0},
      {"cancelled with nothing after a failed 0.5 keeps 0.5",
       {{.status = "failed", .credited = 0.5}},
       TurnEnd::cancelled,
       0,
       std::nullopt,
       std::nullopt,
       0.5,
       0,
       0},
      {"an earlier credit above 0.75 is kept, not raised",
       {{.status = "interrupted", .credited = 0.9}},
       TurnEnd::failed,
       3,
       std::nullopt,
       std::nullopt,
       0.9,
       0,
       0},
      {"a linked earlier turn is passed over for the next older unlinked one",
       {{.status = "cancelled", .credited = 0.25},
        {.status = "failed", .credited = 0.5, .linked = true}},
       TurnEnd::failed,
       1,
       std::nullopt,
       std::nullopt,
       0.5,
       0.25,
       0},
      {"the newest unlinked earlier turn is taken",
       {{.status = "failed", .credited = 0.25}, {.status = "interrupted", .credited = 0.5}},
       TurnEnd::failed,
       0,
       std::nullopt,
       std::nullopt,
       0.5,
       0,
       1},
      {"done, running, other agents' and other tasks' turns are never taken over",
       {{.status = "done", .credited = 1},
        {.status = "running"},
        {.status = "failed", .credited = 0.5, .other_agent = true},
        {.status = "failed", .credited = 0.5, .other_task = true}},
       TurnEnd::failed,
       1,
       std::nullopt,
       std::nullopt,
       0.25,
       0.25,
       std::nullopt},
  };

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Village v;
    std::vector<std::int64_t> past_ids;
    for (const PastTurn& p : tc.past) past_ids.push_back(write_past_turn(v, p));
    std::int64_t turn = must(insert_turn(v.c, v.task, v.agent, std::nullopt, kBoot));
    if (tc.ask) must(set_turn_ask_hash(v.c, turn, text_hash(*tc.ask)));
    for (int i = 0; i < tc.milestones; ++i) must(add_milestone(v.c, turn, "errand answered"));

    std::optional<std::string_view> answer;
    if (tc.answer) answer = *tc.answer;
    double gain = must(close_turn(v.c, turn, tc.end, answer));

    EXPECT_DOUBLE_EQ(gain, tc.want_gain);
    Turn closed = must(turn_row(v.c, turn));
    EXPECT_EQ(closed.status, turn_end_word(tc.end));
    EXPECT_DOUBLE_EQ(closed.credited, tc.want_credit);
    auto stored_answer = must(v.c.query_value<std::optional<std::string>>(
        "SELECT answer_hash FROM turns WHERE id=?", {turn}));
    EXPECT_EQ(stored_answer, tc.answer ? std::optional(text_hash(*tc.answer)) : std::nullopt);
    EXPECT_EQ(
        count(v.c, "SELECT COUNT(*) FROM turns WHERE finished_at IS NULL AND status<>'running'"),
        0);
    for (std::size_t i = 0; i < tc.past.size(); ++i) {
      bool linked_now = tc.want_linked && std::size_t(*tc.want_linked) == i;
      if (linked_now) {
        EXPECT_EQ(resumed_by(v.c, past_ids[i]), turn) << "past turn " << i;
      } else if (!tc.past[i].linked) {
        EXPECT_EQ(resumed_by(v.c, past_ids[i]), std::nullopt) << "past turn " << i;
      }
    }
  }
}

TEST(CloseTurn, MissingTurnFailsAndWritesNothing) {
  Village v;
  std::int64_t turn = must(insert_turn(v.c, v.task, v.agent, std::nullopt, kBoot));
  auto r = close_turn(v.c, turn + 100, TurnEnd::done, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(db::is_no_rows(r.error()));
  EXPECT_EQ(must(turn_row(v.c, turn)).status, "running");
}

TEST(CloseTurn, ClosingAgainOverwrites) {
  Village v;
  std::int64_t turn = must(insert_turn(v.c, v.task, v.agent, std::nullopt, kBoot));
  must(add_milestone(v.c, turn, "note filed"));
  EXPECT_DOUBLE_EQ(must(close_turn(v.c, turn, TurnEnd::failed, std::nullopt)), 0.25);
  EXPECT_DOUBLE_EQ(must(close_turn(v.c, turn, TurnEnd::done, "fine")), 1);
  Turn t = must(turn_row(v.c, turn));
  EXPECT_EQ(t.status, "done");
  EXPECT_DOUBLE_EQ(t.credited, 1);
}

TEST(Tasks, OpenFinishAndRead) {
  Village v;
  auto conv = must(current_conversation(v.c, v.agent));
  std::int64_t task = must(insert_task(v.c, v.vorlen_id, conv, v.agent, TaskOrigin::system));
  EXPECT_EQ(must(v.c.query_value<std::string>("SELECT origin FROM tasks WHERE id=?", {task})),
            "system");
  EXPECT_EQ(must(task_reference_model(v.c, task)), std::nullopt);
  EXPECT_FALSE(task_reference_model(v.c, task + 100).ok());

  std::int64_t parent = must(insert_turn(v.c, task, v.other_agent, std::nullopt, kBoot));
  std::int64_t child = must(insert_turn(v.c, task, v.agent, parent, kBoot));
  must(set_turn_ask_hash(v.c, child, text_hash("why")));
  must(v.c.execute("UPDATE turns SET status='done' WHERE id=?", {child}));
  EXPECT_EQ(must(count_same_asks(v.c, task, v.agent, text_hash("  WHY "))), 1);
  EXPECT_EQ(must(count_same_asks(v.c, task, v.other_agent, text_hash("why"))), 0);

  auto turns = must(task_turns(v.c, task));
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], (Turn{parent, task, v.other_agent, std::nullopt, "running", 0}));
  EXPECT_EQ(turns[1], (Turn{child, task, v.agent, parent, "done", 0}));

  must(finish_task(v.c, task, "cancelled"));
  auto row = must(v.c.query_one("SELECT status, finished_at FROM tasks WHERE id=?", {task}));
  EXPECT_EQ(must(row.get<std::string>(0)), "cancelled");
  EXPECT_FALSE(row.is_null(1));
}

TEST(Projects, GeneralProject) {
  Village v;
  // Only archived projects: a new "General" is made.
  must(v.c.execute(
      "INSERT INTO projects(vorlen_id, name, created_at, archived_at) VALUES(?,'Old','t','t')",
      {v.vorlen_id}));
  std::int64_t general = must(general_project(v.c, v.vorlen_id));
  EXPECT_EQ(must(v.c.query_value<std::string>("SELECT name FROM projects WHERE id=?", {general})),
            "General");
  EXPECT_EQ(must(general_project(v.c, v.vorlen_id)), general);

  // The lowest open id wins, whatever its name.
  Village w;
  for (int id : {9, 7}) {
    must(w.c.execute("INSERT INTO projects(id, vorlen_id, name, created_at) VALUES(?,?,'P','t')",
                     {id, w.vorlen_id}));
  }
  EXPECT_EQ(must(general_project(w.c, w.vorlen_id)), 7);
  auto listed = must(list_projects(w.c, w.vorlen_id));
  EXPECT_EQ(listed, (std::vector<Project>{{7, w.vorlen_id, "P"}, {9, w.vorlen_id, "P"}}));
}

TEST(Projects, ConversationsAndTaskProjects) {
  Village v;
  std::int64_t conv = must(current_conversation(v.c, v.agent));
  EXPECT_EQ(must(current_conversation(v.c, v.agent)), conv);  // same session, same chat
  std::int64_t general = must(general_project(v.c, v.vorlen_id));
  EXPECT_EQ(must(conversation_project(v.c, conv)), general);

  // A chat moved to another project carries its tasks with it.
  must(v.c.execute("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,'Roof','t')",
                   {v.vorlen_id}));
  std::int64_t roof = v.c.last_insert_rowid();
  must(v.c.execute("UPDATE conversations SET project_id=? WHERE id=?", {roof, conv}));
  std::int64_t in_chat = must(insert_task(v.c, v.vorlen_id, conv, v.agent, TaskOrigin::human));
  EXPECT_EQ(must(task_project(v.c, in_chat)), roof);
  EXPECT_EQ(must(task_project(v.c, v.task)), general);  // no conversation
  EXPECT_FALSE(task_project(v.c, 4242).ok());
  EXPECT_FALSE(conversation_project(v.c, 4242).ok());

  // A new session is a new chat.
  must(v.c.execute("UPDATE sessions SET ended_at='t'"));
  EXPECT_NE(must(current_conversation(v.c, v.agent)), conv);

  // No agent row: nothing to attach the chat to.
  EXPECT_FALSE(current_conversation(v.c, 4242).ok());
}

TEST(Petitions, TaskOfAPetition) {
  Village v;
  must(v.c.execute(
      "INSERT INTO petitions(id, vorlen_id, kind, ask, detail, status, created_at, task_id) "
      "VALUES (1, ?, 'web', 'a', '{}', 'open', 't', NULL), (2, ?, 'web', 'a', '{}', 'open', 't', "
      "?)",
      {v.vorlen_id, v.vorlen_id, v.task}));
  EXPECT_EQ(must(petition_task_id(v.c, 1)), std::nullopt);
  EXPECT_EQ(must(petition_task_id(v.c, 2)), v.task);
  EXPECT_FALSE(petition_task_id(v.c, 3).ok());
}

TEST(Text, SubstantiveMessages) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"Thanks so much!", false},
      {"ok", false},
      {"thank you, great work!", true},
      {"fix the roof", true},
      {"OK, got it. Cheers 👍", false},
      {"two words", false},
      {"Ünïcode wörds höre", true},
      {"sure — no problem", false},
      {"", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(is_substantive_message(tc.text), tc.want) << tc.text;
  }
  EXPECT_EQ(text_hash("Hello   World"), text_hash("hello world"));
}

TEST(Text, HoursAgoIsAStampInThePast) {
  std::string stamp = hours_ago(24);
  ASSERT_EQ(stamp.size(), 25u) << stamp;
  EXPECT_LT(stamp, hours_ago(23));
}

}  // namespace
