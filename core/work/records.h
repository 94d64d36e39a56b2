// Work records: projects, conversations, tasks, turns and milestones.
//
// A project groups conversations; a conversation is one chat of one agent
// and belongs to exactly one session; a task is one piece of work; a turn is
// one agent's run inside a task. A turn ends done, failed or cancelled and
// earns a credit between 0 and 1 when it closes (`close_turn`): done is 1, or
// 0 for a repeat of a credited exchange within 24 hours; failed or cancelled
// is 0.25 per milestone plus the credit of the earlier turn it takes over,
// never more than max(that credit, 0.75). A failed, cancelled or interrupted
// turn whose `resumed_by` is null may be taken over once by the next turn of
// the same agent in the same task.
//
// Every operation is a plain function over the one connection; the caller
// holds the core state's database lock for the whole call. No operation opens
// a transaction, so each statement commits by itself, and an error returns
// the store's error unchanged, keeping what earlier statements wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite.h"
#include "core/db/text_hash.h"

namespace vorlen::work {

// The fingerprint of a text (words joined by single blanks, lower-cased,
// SHA-256, first 12 bytes as 24 hex digits).
using db::text_hash;

// An open project of a settlement, as `list_projects` returns it.
struct Project {
  std::int64_t id = 0;
  std::int64_t vorlen_id = 0;
  std::string name;
  bool operator==(const Project&) const = default;
};

// A turn as `turn_row` and `task_turns` read it.
struct Turn {
  std::int64_t id = 0;
  std::int64_t task_id = 0;
  std::int64_t agent_id = 0;
  std::optional<std::int64_t> parent_turn_id;
  std::string status;  // "running", "done", "failed", "cancelled", "interrupted"
  double credited = 0;
  bool operator==(const Turn&) const = default;
};

// Who started a task; stored as "human", "agent", "system".
enum class TaskOrigin { human, agent, system };
// How a turn ended; stored as "done", "failed", "cancelled" in the turn's
// status, and the same word finishes the task.
enum class TurnEnd { done, failed, cancelled };

std::string_view task_origin_word(TaskOrigin origin);
std::string_view turn_end_word(TurnEnd end);

// The name of the project made by `general_project` and the migration.
inline constexpr std::string_view kGeneralProject = "General";

// ---- Tasks ----

// Opens a running task stamped now; returns its id.
Result<std::int64_t> insert_task(db::Connection& c, std::int64_t vorlen_id,
                                 std::optional<std::int64_t> conversation_id, std::int64_t agent_id,
                                 TaskOrigin origin);
// Sets the task's status word and finish time (now).
Status finish_task(db::Connection& c, std::int64_t task_id, std::string_view status);
// The model at which the task's work is costed; a missing task is an error.
Result<std::optional<std::string>> task_reference_model(db::Connection& c, std::int64_t task_id);

// ---- Turns ----

// Opens a running turn of this run (`boot`) stamped now; returns its id.
Result<std::int64_t> insert_turn(db::Connection& c, std::int64_t task_id, std::int64_t agent_id,
                                 std::optional<std::int64_t> parent_turn_id, std::string_view boot);
// Stores the fingerprint of the message that started the turn.
Status set_turn_ask_hash(db::Connection& c, std::int64_t turn_id, std::string_view ask_hash);
// Closes the turn with its end and credit, links the earlier turn it takes
// over, and returns the credit gained over that turn (never negative; 0 for
// a repeat). A missing turn is an error and nothing is written. Closing a
// closed turn again overwrites its status, credit, answer hash and time.
Result<double> close_turn(db::Connection& c, std::int64_t turn_id, TurnEnd end,
                          std::optional<std::string_view> answer);
// A missing turn is an error ("Query returned no rows").
Result<Turn> turn_row(db::Connection& c, std::int64_t turn_id);
// The task's turns in id order.
Result<std::vector<Turn>> task_turns(db::Connection& c, std::int64_t task_id);
// How many done turns of the agent in the task had this ask fingerprint.
Result<std::int64_t> count_same_asks(db::Connection& c, std::int64_t task_id, std::int64_t agent_id,
                                     std::string_view ask_hash);

// ---- Milestones ----

Status add_milestone(db::Connection& c, std::int64_t turn_id, std::string_view label);
Result<std::int64_t> milestone_count(db::Connection& c, std::int64_t turn_id);

// ---- Petitions ----

// The task a petition belongs to; none when it has none; a missing petition
// is an error.
Result<std::optional<std::int64_t>> petition_task_id(db::Connection& c, std::int64_t petition_id);

// ---- Projects and conversations ----

// The settlement's open project with the lowest id; a new "General" project
// when it has none open.
Result<std::int64_t> general_project(db::Connection& c, std::int64_t vorlen_id);
// The settlement's open projects in id order.
Result<std::vector<Project>> list_projects(db::Connection& c, std::int64_t vorlen_id);
// A missing conversation is an error.
Result<std::int64_t> conversation_project(db::Connection& c, std::int64_t conversation_id);
// The project of the task's conversation, else its settlement's general
// project. A missing task is an error.
Result<std::int64_t> task_project(db::Connection& c, std::int64_t task_id);
// The conversation of the agent's current session, made in its settlement's
// general project on first use. A missing agent is an error then.
Result<std::int64_t> current_conversation(db::Connection& c, std::int64_t agent_id);
// The session of the ordinary chat that work naming no chat runs in while
// the temporary chat whose session is `open` is open: a temporary chat takes
// everything of it along when it closes. It is the ordinary chat the
// temporary one opened after; for an agent that had none (its only chat is
// the temporary one) it is made now, closed, so that the temporary chat
// stays the one open and shown, and the next such work finds it.
Result<std::int64_t> ordinary_chat_behind(db::Connection& c, std::int64_t agent_id,
                                          std::int64_t open);

// ---- Small shared functions ----

// Whether a message says something beyond courtesy: at least three words
// (letters, digits and white space kept, lower-cased) of which at least one
// is not a courtesy word such as "thanks" or "ok".
bool is_substantive_message(std::string_view text);

// The local time `hours` hours before now, formatted like `now_rfc3339`.
std::string hours_ago(std::int64_t hours);

}  // namespace vorlen::work
