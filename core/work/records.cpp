// Work records over the settlement's connection; see records.h. Statements
// are fixed texts with positional parameters, each committing by itself.
#include "core/work/records.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/sessions.h"

namespace vorlen::work {

namespace {

constexpr std::string_view kTurnColumns =
    "SELECT id, task_id, agent_id, parent_turn_id, status, credited FROM turns";

Result<Turn> turn_from_row(const db::Row& r) {
  Turn t;
  t.id = VORLEN_TRY(r.get<std::int64_t>(0));
  t.task_id = VORLEN_TRY(r.get<std::int64_t>(1));
  t.agent_id = VORLEN_TRY(r.get<std::int64_t>(2));
  t.parent_turn_id = VORLEN_TRY(r.get<std::optional<std::int64_t>>(3));
  t.status = VORLEN_TRY(r.get<std::string>(4));
  t.credited = VORLEN_TRY(r.get<double>(5));
  return t;
}

// Letters and numbers of any script: the Unicode Alphabetic property, or a
// general category of decimal, letter-like or other numbers.
bool is_word_char(char32_t ch) {
  if (is_letter(ch)) return true;
  auto type = u_charType(static_cast<UChar32>(ch));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

constexpr std::array<std::string_view, 31> kCourtesyWords = {
    "thanks", "thank",   "you",     "very",    "much", "a",      "lot",        "so",
    "ok",     "okay",    "alright", "got",     "it",   "sounds", "good",       "great",
    "will",   "do",      "noted",   "perfect", "cool", "nice",   "understood", "all",
    "no",     "problem", "sure",    "yes",     "yep",  "cheers", "appreciated"};

}  // namespace

std::string_view task_origin_word(TaskOrigin origin) {
  switch (origin) {
    case TaskOrigin::human: return "human";
    case TaskOrigin::agent: return "agent";
    case TaskOrigin::system: return "system";
  }
  return "system";
}

std::string_view turn_end_word(TurnEnd end) {
  switch (end) {
    case TurnEnd::done: return "done";
    case TurnEnd::failed: return "failed";
    case TurnEnd::cancelled: return "cancelled";
  }
  return "failed";
}

// ---- Tasks ----

Result<std::int64_t> insert_task(db::Connection& c, std::int64_t vorlen_id,
                                 std::optional<std::int64_t> conversation_id, std::int64_t agent_id,
                                 TaskOrigin origin) {
  VORLEN_TRY(c.execute(
      "INSERT INTO tasks(vorlen_id, conversation_id, agent_id, origin, status, created_at) "
      "VALUES(?,?,?,?,'running',?)",
      {vorlen_id, conversation_id, agent_id, task_origin_word(origin), now_rfc3339()}));
  return c.last_insert_rowid();
}

Status finish_task(db::Connection& c, std::int64_t task_id, std::string_view status) {
  VORLEN_TRY(c.execute("UPDATE tasks SET status=?, finished_at=? WHERE id=?",
                       {status, now_rfc3339(), task_id}));
  return ok_status();
}

Result<std::optional<std::string>> task_reference_model(db::Connection& c, std::int64_t task_id) {
  return c.query_value<std::optional<std::string>>("SELECT reference_model FROM tasks WHERE id=?",
                                                   {task_id});
}

// ---- Turns ----

Result<std::int64_t> insert_turn(db::Connection& c, std::int64_t task_id, std::int64_t agent_id,
                                 std::optional<std::int64_t> parent_turn_id,
                                 std::string_view boot) {
  VORLEN_TRY(
      c.execute("INSERT INTO turns(task_id, agent_id, parent_turn_id, status, boot, started_at) "
                "VALUES(?,?,?,'running',?,?)",
                {task_id, agent_id, parent_turn_id, boot, now_rfc3339()}));
  return c.last_insert_rowid();
}

Status set_turn_ask_hash(db::Connection& c, std::int64_t turn_id, std::string_view ask_hash) {
  VORLEN_TRY(c.execute("UPDATE turns SET ask_hash=? WHERE id=?", {ask_hash, turn_id}));
  return ok_status();
}

Result<double> close_turn(db::Connection& c, std::int64_t turn_id, TurnEnd end,
                          std::optional<std::string_view> answer) {
  Turn turn = VORLEN_TRY(turn_row(c, turn_id));
  auto ask_hash = VORLEN_TRY(c.query_value<std::optional<std::string>>(
      "SELECT ask_hash FROM turns WHERE id=?", {turn_id}));

  // The most recent earlier turn of this agent in this task that ended
  // without finishing and has not been taken over yet.
  std::optional<std::int64_t> earlier_id;
  double earlier_credit = 0;
  auto earlier = VORLEN_TRY(c.query_opt(
      "SELECT id, credited FROM turns WHERE task_id=? AND agent_id=? AND id<? AND status IN "
      "('failed','cancelled','interrupted') AND resumed_by IS NULL ORDER BY id DESC LIMIT 1",
      {turn.task_id, turn.agent_id, turn_id}));
  if (earlier) {
    earlier_id = VORLEN_TRY(earlier->get<std::int64_t>(0));
    earlier_credit = VORLEN_TRY(earlier->get<double>(1));
  }

  std::optional<std::string> answer_hash;
  if (answer) answer_hash = text_hash(*answer);

  double credit = 0;
  bool repeat = false;
  if (end == TurnEnd::done) {
    if (ask_hash && answer_hash) {
      auto repeats = VORLEN_TRY(c.query_value<std::int64_t>(
          "SELECT COUNT(*) FROM turns WHERE agent_id=? AND id<>? AND status='done' AND "
          "credited>0 AND ask_hash=? AND answer_hash=? AND finished_at >= ?",
          {turn.agent_id, turn_id, *ask_hash, *answer_hash, hours_ago(24)}));
      repeat = repeats >= 1;
    }
    credit = repeat ? 0.0 : 1.0;
  } else {
    auto milestones = VORLEN_TRY(milestone_count(c, turn_id));
    credit = std::min(0.25 * static_cast<double>(milestones) + earlier_credit,
                      std::max(earlier_credit, 0.75));
  }

  VORLEN_TRY(
      c.execute("UPDATE turns SET status=?, credited=?, answer_hash=?, finished_at=? WHERE id=?",
                {turn_end_word(end), credit, answer_hash, now_rfc3339(), turn_id}));
  if (repeat) return 0.0;
  if (earlier_id) {
    VORLEN_TRY(c.execute("UPDATE turns SET resumed_by=? WHERE id=?", {turn_id, *earlier_id}));
  }
  return std::max(credit - earlier_credit, 0.0);
}

Result<Turn> turn_row(db::Connection& c, std::int64_t turn_id) {
  auto row = VORLEN_TRY(c.query_one(std::string(kTurnColumns) + " WHERE id=?", {turn_id}));
  return turn_from_row(row);
}

Result<std::vector<Turn>> task_turns(db::Connection& c, std::int64_t task_id) {
  return c.query_map<Turn>(std::string(kTurnColumns) + " WHERE task_id=? ORDER BY id", {task_id},
                           turn_from_row);
}

Result<std::int64_t> count_same_asks(db::Connection& c, std::int64_t task_id, std::int64_t agent_id,
                                     std::string_view ask_hash) {
  return c.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM turns WHERE task_id=? AND agent_id=? AND ask_hash=? AND "
      "status='done'",
      {task_id, agent_id, ask_hash});
}

// ---- Milestones ----

Status add_milestone(db::Connection& c, std::int64_t turn_id, std::string_view label) {
  VORLEN_TRY(c.execute("INSERT INTO milestones(turn_id, label, weight, done_at) VALUES(?,?,1,?)",
                       {turn_id, label, now_rfc3339()}));
  return ok_status();
}

Result<std::int64_t> milestone_count(db::Connection& c, std::int64_t turn_id) {
  return c.query_value<std::int64_t>("SELECT COUNT(*) FROM milestones WHERE turn_id=?", {turn_id});
}

// ---- Petitions ----

Result<std::optional<std::int64_t>> petition_task_id(db::Connection& c, std::int64_t petition_id) {
  return c.query_value<std::optional<std::int64_t>>("SELECT task_id FROM petitions WHERE id=?",
                                                    {petition_id});
}

// ---- Projects and conversations ----

Result<std::int64_t> general_project(db::Connection& c, std::int64_t vorlen_id) {
  auto lowest = VORLEN_TRY(c.query_value<std::optional<std::int64_t>>(
      "SELECT MIN(id) FROM projects WHERE vorlen_id=? AND archived_at IS NULL", {vorlen_id}));
  if (lowest) return *lowest;
  VORLEN_TRY(c.execute("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,?,?)",
                       {vorlen_id, kGeneralProject, now_rfc3339()}));
  return c.last_insert_rowid();
}

Result<std::vector<Project>> list_projects(db::Connection& c, std::int64_t vorlen_id) {
  return c.query_map<Project>(
      "SELECT id, vorlen_id, name FROM projects WHERE vorlen_id=? AND archived_at IS NULL "
      "ORDER BY id",
      {vorlen_id}, [](const db::Row& r) -> Result<Project> {
        Project p;
        p.id = VORLEN_TRY(r.get<std::int64_t>(0));
        p.vorlen_id = VORLEN_TRY(r.get<std::int64_t>(1));
        p.name = VORLEN_TRY(r.get<std::string>(2));
        return p;
      });
}

Result<std::int64_t> conversation_project(db::Connection& c, std::int64_t conversation_id) {
  return c.query_value<std::int64_t>("SELECT project_id FROM conversations WHERE id=?",
                                     {conversation_id});
}

Result<std::int64_t> task_project(db::Connection& c, std::int64_t task_id) {
  auto row =
      VORLEN_TRY(c.query_one("SELECT vorlen_id, conversation_id FROM tasks WHERE id=?", {task_id}));
  auto vorlen_id = VORLEN_TRY(row.get<std::int64_t>(0));
  auto conversation_id = VORLEN_TRY(row.get<std::optional<std::int64_t>>(1));
  if (conversation_id) return conversation_project(c, *conversation_id);
  return general_project(c, vorlen_id);
}

namespace {

// A new ordinary chat of the agent's for `session`, in its settlement's
// general project.
Result<std::int64_t> new_conversation(db::Connection& c, std::int64_t agent_id,
                                      std::int64_t session) {
  auto vorlen_id = VORLEN_TRY(
      c.query_value<std::int64_t>("SELECT vorlen_id FROM agents WHERE id=?", {agent_id}));
  auto project = VORLEN_TRY(general_project(c, vorlen_id));
  VORLEN_TRY(c.execute(
      "INSERT INTO conversations(project_id, agent_id, session_id, created_at) VALUES(?,?,?,?)",
      {project, agent_id, session, now_rfc3339()}));
  return c.last_insert_rowid();
}

}  // namespace

Result<std::int64_t> current_conversation(db::Connection& c, std::int64_t agent_id) {
  auto session = VORLEN_TRY(db::current_session(c, agent_id));
  auto existing =
      VORLEN_TRY(c.query_opt("SELECT id FROM conversations WHERE session_id=?", {session}));
  if (existing) return existing->get<std::int64_t>(0);
  return new_conversation(c, agent_id, session);
}

Result<std::int64_t> ordinary_chat_behind(db::Connection& c, std::int64_t agent_id,
                                          std::int64_t open) {
  if (auto behind = VORLEN_TRY(db::ordinary_session_behind(c, agent_id, open))) return *behind;
  // Both rows or neither: a session without its conversation is listed
  // nowhere for the person.
  db::Savepoint sp = VORLEN_TRY(db::Savepoint::begin(c, "ordinary_chat_behind"));
  std::int64_t session = VORLEN_TRY(db::new_session(c, agent_id, true));
  VORLEN_TRY(new_conversation(c, agent_id, session));
  VORLEN_TRY(sp.release());
  return session;
}

// ---- Small shared functions ----

bool is_substantive_message(std::string_view text) {
  std::u32string kept;
  for (char32_t ch : to_u32(to_lower(text))) {
    if (is_word_char(ch) || is_white_space(ch)) kept.push_back(ch);
  }
  std::string cleaned = to_utf8(kept);
  auto words = split_white_space(cleaned);
  if (words.size() < 3) return false;
  return std::any_of(words.begin(), words.end(), [](std::string_view w) {
    return std::find(kCourtesyWords.begin(), kCourtesyWords.end(), w) == kCourtesyWords.end();
  });
}

std::string hours_ago(std::int64_t hours) {
  return rfc3339(local_time(std::chrono::system_clock::now() - std::chrono::hours(hours)));
}

}  // namespace vorlen::work
