// Cost accounting and the daily budget.
//
// The whole settlement shares one allowance of dollars per budget day (which
// begins at the configured reset hour). Every model call is priced and
// accounted here (`record_turn_cost`: a `calls` row, the running turn's
// costs, the day's counters, the last call, the "spend" and "budget"
// events). When the day's spend reaches the allowance, one atomic flag halts
// all agents and one petition of kind "budget" asks the human for more;
// messages that reach a worker meanwhile are kept as paused work. A raise
// (`raise_today`), a larger daily budget or a new budget day lifts the halt
// and hands the paused work to the agents again.
//
// Spend is summed from the calls made since the budget day's start, compared
// as instants: a stamp written under another UTC offset (a clock change that
// day) still counts on the right side of the start. The sums are read from
// the rows once (at start, when the budget day or the calendar day turns, or
// the reset hour moves, or rows come in some other way) and then kept as
// running sums, which each stored call changes under the same hold of the
// database lock as its row.
//
// Every function takes the database lock for each statement or short group
// and never across a wait, an event or another lock's section.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/records.h"
#include "core/providers/providers.h"
#include "core/state/inbox.h"
#include "core/state/state.h"

namespace vorlen::agents {

// The texts of the budget.
inline constexpr std::string_view kPauseNotice =
    "Paused: today's allowance is spent. This message will run after the daily reset, or sooner "
    "if the allowance is raised.";
inline constexpr std::string_view kResumePreamble =
    "The daily allowance has reset (or been raised), so the work paused earlier carries on. Pick "
    "up where you left off on:";
inline constexpr std::string_view kBudgetRaised = "budget raised";

// (spent in the budget day, today's allowance): the allowance is the
// "budget:<day>" entry when it reads as a number, else the settings' daily
// budget. A failed read of the spend counts as 0. Never fails.
std::pair<double, double> budget_today(CoreState& state);

// The agent's calls today, as the budget keeps them; all zero when the read
// fails.
db::AgentSpend agent_spend(CoreState& state, std::int64_t agent_id);
// The same for each of `agent_ids`, under one hold of the database lock; the
// first failing read ends it with its error.
Result<std::map<std::int64_t, db::AgentSpend>> agent_spends(
    CoreState& state, const std::vector<std::int64_t>& agent_ids);

// "(dunmir: $<left> left of $<allowance> today; you have spent $<own>)", the
// line that ends every incoming message an agent reads. Never fails.
std::string budget_footer(CoreState& state, std::int64_t agent_id);

// Accounts one model call of `agent` (cost priced here unless `cost_given`)
// and halts work when the allowance is reached. Its records (the running
// turn's costs, the day's counters, the turn's tokens, the `calls` row) go
// in as one transaction: the first failing step ends it with its error and
// leaves none of them.
Status record_turn_cost(CoreState& state, const db::Agent& agent, std::string_view model,
                        const providers::Usage& usage, bool cost_given, double cost,
                        std::uint64_t ms);

// Opens the records of a worker's turn (a new task unless the message
// continues one, with the task's reference model fixed, then the turn) and
// notes the agent's running turn. None when the store failed: the turn then
// runs without records ("turn not recorded: " goes to standard error).
std::optional<RunningTurn> open_task_and_turn(CoreState& state, std::int64_t agent_id,
                                              const MessageOrigin& origin,
                                              std::optional<std::int64_t> existing_task,
                                              const std::vector<std::int64_t>& chain);

// Halts all work because the allowance is spent: once per halt, with one
// budget petition while none is open.
Status halt_for_allowance(CoreState& state);

// Keeps back a message that reached the worker while work is halted, in one
// transaction: in the chat, the message under its transcript line, with the
// media blocks of the pictures and scans a human's message names, and the
// pause notice (unless `in_chat`: it is there already), announced in one
// "chat" event; a paused-work row that does not resume its task; and the
// message's kept row (pending.h) goes. A message that carries on paused
// work (`resumes`) has not begun: its work is kept back again as it was.
Status pause_for_allowance(CoreState& state, std::int64_t agent_id, const InboxMessage& msg,
                           bool in_chat);

// Makes `amount` dollars today's allowance and re-checks the budget. Amounts
// that are negative or not finite are refused.
Status raise_today(CoreState& state, double amount);
// Lifts the halt when the spend is below the allowance, halts when it is
// not, and announces "budget". While work runs it also hands over paused
// work that is due (kept back before this budget day began).
Status recheck_budget(CoreState& state);
// Lifts the halt and hands this run's paused work (and any that is due) to
// the agents again; nothing when work was not halted.
Status resume_paused_work(CoreState& state);
// The text a paused-work row keeps for `msg`: for a message that carries on
// paused work, that work's own text (the preamble goes in once, when it is
// handed over); else the message's.
std::string paused_text(const InboxMessage& msg);
// Hands paused work to the agents again, in the order it was paused: every
// row with `all`, else this run's rows, those an earlier run handed over
// whose turns never began, and those kept back before the current budget
// day began; never a row this run handed over already. A row handed over
// stays, marked with this run, until the turn that runs it begins (or the
// worker drops the message): a kill before then leaves it for the next run
// to hand over again. A row whose agent has no worker stays as it was. The
// number handed over.
Result<std::int64_t> redeliver_paused_work(CoreState& state, bool all);
// Holds the handed-over work `msg` carries (InboxMessage::paused_row) back
// again, as work of this run: the allowance is spent again, or its chat
// waits behind a temporary one. Its copy is in the chat already. Nothing
// when its row went meanwhile (a STOP ALL, its temporary chat closed).
Status hold_back_again(CoreState& state, const InboxMessage& msg);
// Lets go of the handed-over work `msg` carries: its message was dropped on
// purpose, or its turn ended without reaching the step that lets it go.
void settle_paused_row(CoreState& state, InboxMessage& msg);
// The work this run handed to inboxes that are gone (every worker starts
// anew) is due again, as if an earlier run had handed it over.
void forget_hand_overs(CoreState& state);
// At start: halts when the day's spend already reached the allowance, else
// hands over paused work that is due.
Status check_allowance_at_start(CoreState& state);

// Why the asking agent may not swap `current` for `proposed`; none when the
// swap is allowed (same provider, set up, strictly cheaper output and no
// dearer input).
std::optional<std::string> check_cheaper_model(CoreState& state, std::string_view current,
                                               std::string_view proposed);

}  // namespace vorlen::agents
