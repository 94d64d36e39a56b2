// Installing the turn engine at start: the workers' body, the budget re-check
// after settings saves, the dispatcher's control services and the snapshot's
// readers of the budget and the agents.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/agents/budget.h"
#include "core/agents/call_results.h"
#include "core/agents/chat_items.h"
#include "core/agents/pending.h"
#include "core/agents/prompt.h"
#include "core/agents/routing.h"
#include "core/agents/states.h"
#include "core/agents/worker.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/events.h"
#include "core/rpc/snapshot_services.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/work/petitions.h"
#include "core/work/stale.h"

namespace vorlen::agents {

void install_turn_engine(CoreState& state) {
  state.set_worker_body(agent_worker);
  set_budget_recheck([](CoreState& s) { return recheck_budget(s); });

  // The other services (the petition answers) are kept as installed.
  rpc::ControlServices services = rpc::control_services();
  services.say = [](const std::shared_ptr<CoreState>& s, const Rpc::Say& r) {
    return say(*s, r.agent_id, r.text, r.attachments.value_or(std::vector<std::int64_t>{}),
               r.key.value_or(std::string()), r.check.value_or(false), r.session_id);
  };
  services.stop_all = [](const std::shared_ptr<CoreState>& s) { return stop_all_request(*s); };
  services.stop_task = [](const std::shared_ptr<CoreState>& s, const Rpc::StopTask& r) {
    return stop_task_request(*s, r.task_id, r.agent_id);
  };
  services.raise_today = [](const std::shared_ptr<CoreState>& s, double amount) {
    return raise_today(*s, amount);
  };
  services.resume_paused = [](const std::shared_ptr<CoreState>& s) {
    return redeliver_paused_work(*s, true);
  };
  rpc::set_control_services(std::move(services));
  install_snapshot_readers();
}

void install_snapshot_readers() {
  rpc::SnapshotServices readers;
  readers.budget_today = [](CoreState& s) { return budget_today(s); };
  readers.agent_state_of = agent_state_of;
  readers.agent_own_key = agent_own_key;
  readers.agent_settings = agent_settings;
  readers.agent_spends = [](CoreState& s, const std::vector<std::int64_t>& ids) {
    return agent_spends(s, ids);
  };
  rpc::set_snapshot_services(std::move(readers));
}

namespace {

void tell_not_closed(const Error& e) {
  std::fprintf(stderr, "interrupted work not closed: %s\n", e.render().c_str());
}

// For the tests of a start cut short: with VORLEN_CUT_START_AT=<n> in the
// environment, the program kills itself with SIGKILL at the n-th point of
// the closing below that it reaches, as a power cut there would.
void cut_point() {
  static const long at = [] {
    const char* v = std::getenv("VORLEN_CUT_START_AT");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  static long reached = 0;
  if (at > 0 && ++reached == at) ::kill(::getpid(), SIGKILL);
}

bool is_among(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Closes the work a village holds cut off, before any worker of it starts:
// the turns left running by a run other than `live_boot` (by any run when
// it is empty), each live agent's in one transaction with its chat, then
// those of removed agents, then every chat with calls still open though no
// turn of its agent ran; last, the petitions' actions a stop cut, whose
// agents hear of them.
void close_interrupted_work(CoreState& state, std::string_view live_boot) {
  std::vector<std::pair<std::int64_t, ClosedChat>> told;
  {
    auto db = state.lock_db();
    auto agents = work::stale_turn_agents(*db, live_boot);
    if (!agents) {
      // Closing turns without their chats would leave those chats open with
      // no note: all is left for the next start.
      tell_not_closed(agents.error());
      return;
    }
    // Each agent's turns and its chat in one transaction: a stop in between
    // leaves both for the next start, which closes them and writes the one
    // note; one agent's failure leaves its own for the next start.
    std::vector<std::int64_t> left;
    for (std::int64_t id : *agents) {
      auto closed = [&]() -> Result<ClosedChat> {
        db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
        VORLEN_TRY(work::interrupt_stale_turns_of(*db, live_boot, id));
        cut_point();
        ClosedChat chat = VORLEN_TRY(close_interrupted_chat_locked(*db, id, true));
        VORLEN_TRY(tx.commit());
        return chat;
      }();
      cut_point();
      if (!closed) {
        tell_not_closed(closed.error());
        left.push_back(id);
      } else {
        told.emplace_back(id, std::move(*closed));
      }
    }
    // The turns of removed agents, and the tasks with nothing left running.
    if (auto rest = work::interrupt_stale_turns_except(*db, live_boot, left); !rest) {
      tell_not_closed(rest.error());
    }
    cut_point();
    // Chats whose calls are still open, at their end or before later
    // messages, though no turn of theirs ran (a stop whose closing failed, a
    // start cut short, or an earlier build's closing that looked at the
    // last message alone): each is closed, and its person told, once.
    for (const db::Agent& a : db::list_agents(*db, false).value_or({})) {
      if (is_among(*agents, a.id)) continue;
      const std::int64_t id = a.id;
      auto closed = close_interrupted_chat_locked(*db, id, false);
      if (!closed) {
        tell_not_closed(closed.error());
        cut_point();
      } else if (closed->any()) {
        told.emplace_back(id, std::move(*closed));
        cut_point();
      }
    }
    (void)drop_results_of_ended_chats(*db);
    // The answers whose action a stop cut: each agent hears of it once.
    if (auto cut = work::tell_cut_actions(*db, live_boot); !cut) tell_not_closed(cut.error());
  }
  for (const auto& [id, closed] : told) announce_closed(state, id, closed);
}

}  // namespace

void close_interrupted_turns(CoreState& state) { close_interrupted_work(state, state.boot_id); }

void close_loaded_village_work(CoreState& state) {
  // No worker of the loaded village has run: every turn it holds running,
  // this run's own included (a save made while they ran), was cut off.
  close_interrupted_work(state, "");
}

Status start_turn_engine(CoreState& state) {
  install_turn_engine(state);
  VORLEN_TRY(start_agent_workers(state));
  // What the human said before the last run ended and no turn stored is
  // taken by the workers from the store; what no worker will take goes.
  return drop_unreachable_says(state);
}

}  // namespace vorlen::agents
