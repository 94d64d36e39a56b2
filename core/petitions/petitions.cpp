// The answer routine: checks, settling, the "always" rule, delivery to the
// agent and the reset of an agent waiting on the human. See petitions.h.
//
// Locks: the database lock for each store step, the petition waiters' lock
// inside `answer_waiting_turn`, the agent slots' lock to read a state;
// never two at once and never across the held action.
#include "core/petitions/petitions.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "core/agents/pending.h"
#include "core/agents/prompt.h"
#include "core/allow/allow.h"
#include "core/base/registered.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/db/pending_says.h"
#include "core/db/petitions.h"
#include "core/petitions/petitions_internal.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/tools/tools_internal.h"
#include "core/work/petitions.h"
#include "core/work/records.h"

namespace vorlen::petitions {

namespace {

constinit Registered<PetitionServices> installed;

// The project an "always" rule belongs to: the project of the petition's
// task, else the settlement's general project.
Result<std::int64_t> petition_project(CoreState& state, const db::Petition& p,
                                      std::optional<std::int64_t> task_id) {
  auto db = state.lock_db();
  if (task_id) return work::task_project(*db, *task_id);
  return work::general_project(*db, p.vorlen_id);
}

void announce_open_petitions(CoreState& state) {
  auto open = db::open_petitions(*state.lock_db());
  if (open) state.emit_event(rpc::petitions_event(*open));
}

// An agent still shown waiting on the human goes back to its resting state.
void release_waiting_agent(CoreState& state, std::optional<std::int64_t> agent_id) {
  if (!agent_id) return;
  bool waiting = false;
  {
    auto slots = state.agent_slots.lock();
    auto it = slots->find(*agent_id);
    waiting = it != slots->end() && it->second.state == AgentState::waiting_on_you;
  }
  if (!waiting) return;
  tools::detail::set_agent_state(state, *agent_id, state.resting_state(*agent_id), "");
}

db::PendingSay told_row(std::int64_t agent_id, std::optional<std::int64_t> task_id,
                        std::string text) {
  db::PendingSay row;
  row.agent_id = agent_id;
  row.text = std::move(text);
  row.origin = "system";
  row.task_id = task_id;
  return row;
}

db::PendingSay retry_row(std::int64_t agent_id, const InboxMessage& msg) {
  db::PendingSay row;
  row.agent_id = agent_id;
  row.text = msg.text;
  row.origin = agents::origin_text(msg.origin);
  row.task_id = msg.task_id;
  row.retry = true;
  return row;
}

// For the tests of a stop between an action and the keeping of what its
// agent is told: with VORLEN_CUT_AFTER_PETITION_ACTION=1 in the
// environment the program kills itself there with SIGKILL; an in-process
// test installs a hook (`set_after_action_hook`).
constinit Registered<std::function<void()>> after_action_hook;

void after_action() {
  static const bool cut = [] {
    const char* v = std::getenv("VORLEN_CUT_AFTER_PETITION_ACTION");
    return v && std::string_view(v) == "1";
  }();
  if (cut) ::kill(::getpid(), SIGKILL);
  if (auto hook = after_action_hook.get()) hook();
}

// Keeps the outcome of an answer's action for its agent, in the step that
// lets the answer's mark go: once, unless the start told the agent of a
// stop already (the mark is gone then). When the store refuses, the outcome is
// handed over unkept rather than not at all, and the mark stays until the
// step that stores the outcome in the agent's chat lets it go; a stop before
// that leaves it, and the next start tells the agent once.
void keep_outcome(CoreState& state, const db::Petition& p, std::optional<std::int64_t> task_id,
                  std::optional<std::string> message) {
  Result<std::optional<std::int64_t>> kept = [&]() -> Result<std::optional<std::int64_t>> {
    auto db = state.lock_db();
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    std::optional<std::int64_t> row;
    if (VORLEN_TRY(work::clear_under_way(*db, p.id)) && message) {
      row = VORLEN_TRY(work::keep_told(*db, told_row(*p.agent_id, task_id, *message)));
    }
    VORLEN_TRY(tx.commit());
    return row;
  }();
  if (kept && *kept) agents::hand_over_kept_say(state, *p.agent_id, **kept);
  if (kept || !message) return;
  std::fprintf(stderr, "a petition's answer was not kept: %s\n", kept.error().render().c_str());
  InboxMessage msg;
  msg.task_id = task_id;
  msg.text = std::move(*message);
  msg.origin = MessageOrigin::system();
  msg.stop_epoch = state.stop_epoch();
  msg.under_way = p.id;
  state.deliver_to_cottage(*p.agent_id, std::move(msg));
}

}  // namespace

void set_after_action_hook(std::function<void()> hook) { after_action_hook.set(std::move(hook)); }

void set_petition_services(PetitionServices services) { installed.set(std::move(services)); }

PetitionServices petition_services() { return installed.get(); }

double budget_raise(std::string_view reply, double spent, double allowance, double daily_budget) {
  std::string_view t = trim(reply);
  while (!t.empty() && t.front() == '$') t.remove_prefix(1);
  double amount = 0;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, amount);
  bool readable = !t.empty() && ec == std::errc() && ptr == end && std::isfinite(amount);
  double raised;
  if (readable) {
    raised = amount > spent ? amount : allowance + amount;
  } else {
    raised = allowance + daily_budget / 2;
  }
  return std::max(raised, spent + 0.01);
}

Status answer_petition(const std::shared_ptr<CoreState>& state, std::int64_t petition_id,
                       std::string_view action, std::string_view text,
                       const AnswerOptions& options) {
  detail::Answering a;
  a.state = state;
  a.options = options;
  {
    auto db = state->lock_db();
    a.petition = VORLEN_TRY(db::petition_by_id(*db, petition_id));
  }
  const db::Petition& p = a.petition;
  if (p.status != "open") return Error("that petition is already settled");
  bool always = false;
  if (action == "approve") {
    a.action = detail::Action::approve;
  } else if (action == "deny") {
    a.action = detail::Action::deny;
  } else if (action == "reply") {
    a.action = detail::Action::reply;
  } else if (action == "always") {
    always = true;
    a.action = detail::Action::approve;
  } else {
    return Error("approve, deny or reply");
  }
  std::optional<allow::AlwaysChoice> choice;
  if (always) {
    if (p.kind == "sandbox" && p.detail.is_object()) {
      auto it = p.detail.find("always");
      if (it != p.detail.end() && !it->is_null()) {
        choice = allow::always_from_json(Json::parse(it->dump()));
      }
    }
    if (!choice) return Error("that petition can't be allowed for good");
  }
  a.reply = std::string(trim(text));
  if (a.action == detail::Action::reply && a.reply.empty()) return Error("type a reply first");
  if (!a.reply.empty()) a.note = " Reason: " + a.reply;

  const char* status = a.action == detail::Action::approve ? "approved"
                       : a.action == detail::Action::deny  ? "denied"
                                                           : "answered";
  std::optional<std::int64_t> task_id;
  {
    auto db = state->lock_db();
    if (auto t = work::petition_task_id(*db, petition_id)) task_id = *t;
  }
  // What the answer tells the agent is kept in the step that settles the
  // petition, so that a stop or a failure in between can neither settle it
  // unheard nor tell it unsettled. An answer that carries out nothing has
  // its text now. One whose action runs after the settling (outside any
  // transaction: a command, a web call, a write), or whose text goes to a
  // turn waiting for it, leaves a mark instead (work::mark_under_way), let
  // go where the text is kept (a kept message here, or the waiting call's
  // result); the next start tells the agent of a mark a stop left.
  const bool acts = choice || detail::carries_out(a);
  bool waits_now = false;
  {
    auto waiters = state->petition_waiters.lock();
    if (auto it = waiters->find(p.id); it != waiters->end()) {
      waits_now = true;
      // A call that still waits: what the answer runs for it is stopped
      // with it. One stopped already left its waiter behind; what the
      // answer runs then is the person's own, as if no call waited.
      if (!it->second.cancel.cancelled()) a.call_cancel = it->second.cancel;
    }
  }
  std::optional<std::string> said;
  std::optional<InboxMessage> retry;
  if (!acts) {
    said = VORLEN_TRY(detail::carry_out(a));
    retry = detail::fault_retry(a);
  }
  const bool keep_now = !acts && p.agent_id && !waits_now;
  // Told later, by the action or to the waiting turn: the settling marks it.
  const bool marked = p.agent_id && (acts || (waits_now && said));
  std::vector<std::int64_t> kept;
  bool gone = false;
  {
    auto db = state->lock_db();
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    std::optional<std::string> reply;
    if (!a.reply.empty()) reply = a.reply;
    VORLEN_TRY(db::resolve_petition(*db, petition_id, status, reply));
    // A removal or a merge leaves its agent's petitions open. Answered
    // later, one acts for nobody: it settles, so it leaves the open list,
    // and nothing is carried out or kept. Read in this step, so a removal
    // lands either before it (nothing is done) or after it (what it keeps
    // goes unheard: work::keep_told).
    gone = p.agent_id && !VORLEN_TRY(work::agent_lives(*db, *p.agent_id));
    if (!gone) {
      if (keep_now && said) {
        kept.push_back(
            VORLEN_TRY(db::insert_pending_message(*db, told_row(*p.agent_id, task_id, *said))));
      }
      if (retry) {
        kept.push_back(VORLEN_TRY(db::insert_pending_message(*db, retry_row(*p.agent_id, *retry))));
      }
      if (marked) VORLEN_TRY(work::mark_under_way(*db, p.id, state->boot_id, said));
    }
    VORLEN_TRY(tx.commit());
  }
  announce_open_petitions(*state);
  if (gone) {
    return Error((p.agent ? "@" + *p.agent : std::string("its agent")) +
                 " is gone, so nothing was done");
  }
  if (keep_now || (retry && !said)) {
    for (std::int64_t row : kept) agents::hand_over_kept_say(*state, *p.agent_id, row);
    release_waiting_agent(*state, p.agent_id);
    return ok_status();
  }

  // Settled: from here on the agent hears of the outcome, also of a failure.
  Status result;
  std::optional<std::string> message = std::move(said);
  if (acts) {
    Result<detail::Told> told = detail::Told();
    if (choice) {
      auto project = petition_project(*state, p, task_id);
      Status stored =
          project ? allow::store_always_choice(*state, *project, *choice) : Status(project.error());
      if (stored) {
        state->emit_event(rpc::settings_event());
      } else {
        told = Error::wrap("couldn't keep the rule", stored.error());
      }
    }
    if (told) told = detail::carry_out(a);
    if (told) {
      message = std::move(*told);
    } else {
      result = told.error();
      message = "The human approved petition #" + std::to_string(p.id) +
                ", but it couldn't be carried out: " + told.error().render() + "." + a.note;
    }
    after_action();
  }
  // A turn waiting for this petition sets its agent's state itself when the
  // answer (or its time limit) reaches it; setting it here as well could
  // land after the turn's and show a working agent at rest.
  const bool turn_waits = state->petition_waiters.lock()->contains(p.id);
  bool taken = false;
  if (message) {
    message = state->answer_waiting_turn(p.id, std::move(*message));
    // The turn keeps it as its call's result and lets the mark go.
    taken = !message;
  } else if (a.call_cancel.cancelled()) {
    // Its call was stopped while the action ran, which the stop cut short:
    // the stopped turn answered the call, and nothing is told besides.
    state->petition_waiters.lock()->erase(p.id);
  }
  if (marked && !taken) keep_outcome(*state, p, task_id, std::move(message));
  if (!turn_waits) release_waiting_agent(*state, p.agent_id);
  return result;
}

void auto_approve_petition(std::shared_ptr<CoreState> state, std::int64_t petition_id) {
  std::thread([state = std::move(state), petition_id] {
    Status done = answer_petition(state, petition_id, "approve", "");
    if (!done) {
      std::fprintf(stderr, "authorized write not sent: %s\n", done.error().render().c_str());
    }
  }).detach();
}

}  // namespace vorlen::petitions
