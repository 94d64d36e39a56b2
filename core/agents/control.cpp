// Installing the turn engine at start: the workers' body, the budget re-check
// after settings saves, the dispatcher's control services and the snapshot's
// readers of the budget and the agents.
#include <cstdio>

#include "core/agents/budget.h"
#include "core/agents/pending.h"
#include "core/agents/prompt.h"
#include "core/agents/routing.h"
#include "core/agents/states.h"
#include "core/agents/worker.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/snapshot_services.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::agents {

void install_turn_engine(CoreState& state) {
  state.set_worker_body(agent_worker);
  set_budget_recheck([](CoreState& s) { return recheck_budget(s); });

  // The other services (the petition answers) are kept as installed.
  rpc::ControlServices services = rpc::control_services();
  services.say = [](const std::shared_ptr<CoreState>& s, const Rpc::Say& r) {
    return say(*s, r.agent_id, r.text, r.attachments.value_or(std::vector<std::int64_t>{}),
               r.key.value_or(std::string()));
  };
  services.stop_all = [](const std::shared_ptr<CoreState>& s) {
    stop_all(*s);
    return ok_status();
  };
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

void close_interrupted_chats(CoreState& state, const std::vector<std::int64_t>& agent_ids) {
  for (std::int64_t id : agent_ids) {
    if (Status closed = close_interrupted_chat(state, id); !closed) {
      std::fprintf(stderr, "interrupted chat not closed: %s\n", closed.error().render().c_str());
    }
  }
}

Status start_turn_engine(CoreState& state) {
  install_turn_engine(state);
  VORLEN_TRY(start_agent_workers(state));
  // What the human said before the last run ended and no turn stored is
  // taken by the workers from the store; what no worker will take goes.
  return drop_unreachable_says(state);
}

}  // namespace vorlen::agents
