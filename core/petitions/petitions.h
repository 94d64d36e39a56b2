// Answering petitions: the human approves, allows for good, denies or
// replies, and the held action is carried out.
//
// `answer_petition` checks the answer (changing nothing when it refuses),
// settles the petition (the store's condition on "open" lets exactly one of
// two racing answers win), announces the open petitions, stores an "always"
// choice as a rule of the petition's project for this run, carries out what
// the petition's kind holds back, and passes the outcome to the agent: to the
// turn that waits for this petition, else into the agent's inbox as a system
// message of the petition's task. Last, an agent still shown waiting on the
// human returns to its resting state.
//
// What the agent is told is kept for it (core/db/pending_says.h) in the
// step that settles the petition, or, for an action carried out after that
// step or an answer handed to a waiting call, in the step that lets go of
// the mark the settling left (work::mark_under_way): a kept message, or the
// call's result. A stop in between leaves the mark, and the next start
// tells the agent once: the answer, or that the action's outcome is
// unknown. Nothing is carried out again.
//
// An approved command runs where its call asked (core/tools/shell.h), and
// only once that folder passes the shell tool's checks again. While the call
// that asked still waits, the command is tied to it: when that call's turn
// is stopped (STOP ALL, stopping its task, the agent's removal), the
// command's whole process group is killed, the stopped turn answers the
// call, and the agent is told nothing besides.
//
// A petition whose agent is gone (removed, or merged away) is settled by its
// answer with nothing carried out and nothing kept, and the answer's error
// says so ("@scribe is gone, so nothing was done").
//
// When the held action fails after the petition was settled, the agent still
// hears of it (a text that says it failed), is not left waiting on the
// human, and the failure is the answer's error. A connector write that fails
// is reported to the agent as not sent, never as sent.
//
// Actions that belong to other parts of the program (web calls, connector
// writes, merges, the budget) are reached through `PetitionServices`, which
// those parts install at start; an action whose service is missing fails as
// "not available yet".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/db/records.h"
#include "core/sandbox/sandbox.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::petitions {

// What an approved connector write gave: whether the request went out (any
// HTTP answer counts), and the result text the agent reads (the status code,
// a line break and the body cut to 3,000 characters; or "failed: " and the
// error).
struct WriteOutcome {
  bool sent = false;
  std::string text;
};

struct PetitionServices {
  // The held web call of a "web_after_read" petition, run as the agent's web
  // tools run it: `tool` "web_fetch" (an address) or a search (a query). A
  // failure is part of the text.
  std::function<std::string(const std::shared_ptr<CoreState>&, std::optional<db::Agent> agent,
                            std::string_view tool, std::string_view value)>
      web_call;
  // Sends and logs the held write of a "connector_write" petition.
  std::function<WriteOutcome(const std::shared_ptr<CoreState>&, const db::Petition&)>
      connector_write;
  // Merges `absorb` into `keep` (no new name); the kept agent's slug.
  std::function<Result<std::string>(const std::shared_ptr<CoreState>&, std::int64_t keep,
                                    std::int64_t absorb)>
      merge_agents;
  // (today's spend, today's allowance) in dollars.
  std::function<std::pair<double, double>(CoreState&)> budget_today;
  // Makes the amount today's allowance and re-checks the budget.
  std::function<Status(CoreState&, double amount)> raise_today;
  // The configured daily budget.
  std::function<double(CoreState&)> daily_budget;
};
// Installs the services (all at once; an empty member removes that one).
void set_petition_services(PetitionServices services);
PetitionServices petition_services();

struct AnswerOptions {
  // The time limit of an approved shell command.
  std::chrono::milliseconds shell_limit = sandbox::kShellTimeLimit;
};

// Applies the human's answer ("approve", "always", "deny" or "reply", with a
// reply text that may be empty) to an open petition and carries it out.
// Refusals, in this order, change nothing: the store's error for an unknown
// id ("Query returned no rows"), "that petition is already settled",
// "approve, deny or reply", "that petition can't be allowed for good", "type
// a reply first".
Status answer_petition(const std::shared_ptr<CoreState>& state, std::int64_t petition_id,
                       std::string_view action, std::string_view text,
                       const AnswerOptions& options = {});

// Approves the petition on a thread of its own (an authorized connector
// write); a failure goes to standard error as "authorized write not sent: "
// and the error.
void auto_approve_petition(std::shared_ptr<CoreState> state, std::int64_t petition_id);

// For tests: runs `hook` after an answer's action and before what its agent
// is told is kept, where a stop would cut between the two (empty: none).
void set_after_action_hook(std::function<void()> hook);

// The amount an approved budget petition makes today's allowance: the reply
// (trimmed, leading "$" signs dropped) read as a decimal amount becomes the
// allowance when above the spend and is otherwise added to it; without a
// readable amount the allowance grows by half the daily budget; never below
// the spend plus 0.01.
double budget_raise(std::string_view reply, double spent, double allowance, double daily_budget);

}  // namespace vorlen::petitions
