// The start-up open as the program runs it: `open_vorlen` with the hooks of
// every subsystem this program has. The services that operations and tool
// calls reach through seams are installed before any worker starts, so the
// first message a worker takes already finds its tools.
#include "desktop/open.h"

#include <cstdlib>

#include "core/accounts/accounts.h"
#include "core/agents/budget.h"
#include "core/agents/lifecycle.h"
#include "core/agents/pending.h"
#include "core/agents/states.h"
#include "core/agents/worker.h"
#include "core/attach/upload_pieces.h"
#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/chat/install.h"
#include "core/cloud/tunnel.h"
#include "core/cloud_backup/cloud_backup.h"
#include "core/connectors/operations.h"
#include "core/context/shares.h"
#include "core/merge/install.h"
#include "core/merge/merge.h"
#include "core/oauth/origins.h"
#include "core/passkey/install.h"
#include "core/petitions/install.h"
#include "core/petitions/petitions.h"
#include "core/push/send.h"
#include "core/queue/queue.h"
#include "core/state/state.h"
#include "core/tools/install.h"
#include "core/tools/web.h"
#include "core/trade/install.h"
#include "core/village/install.h"
#include "core/vorlen/search_fill.h"
#include "core/vorlen/starter_model.h"
#include "core/vorlen/vorlen.h"

namespace vorlen::desktop {

namespace {

// Queue items left running (by an earlier run, or in a save loaded) never
// get their reply; each runs again unless its agent stored it.
void settle_running_queue_items(CoreState& state) {
  auto db = state.lock_db();
  (void)queue::fail_dropped_items(*db);
}

// What loading a save asks of the turn engine.
backup::LoadServices load_services() {
  backup::LoadServices s;
  s.stop_all = agents::stop_all_keeping_says;
  // The loaded village's kept messages are the person's, said before its
  // save was taken and not yet in a chat: its workers take them, as a start
  // does. The stop before the swap keeps them; a village kept after a
  // failed load keeps its own.
  s.forget_owed_stops = agents::forget_owed_stops;
  s.close_interrupted_work = agents::close_loaded_village_work;
  s.start_agent_workers = [](CoreState& state) {
    settle_running_queue_items(state);
    return agents::start_agent_workers(state);
  };
  s.close_temporary_uploads = attach::let_go_of_temporary_chats_uploads;
  s.fill_search_index = [](CoreState& state) {
    founding::spawn_search_index_fill(state.shared_from_this());
  };
  // As at a start: halted when the day's allowance is spent, else the held
  // work that is due (work handed over whose turn had not begun when the
  // save was taken, or when the load stopped the workers) runs.
  s.halt_if_spent = [](CoreState& state) { return agents::check_allowance_at_start(state); };
  return s;
}

}  // namespace

OpenHooks program_hooks() {
  OpenHooks hooks;
  hooks.apply_pending_restore = [](const Paths& paths) {
    return backup::apply_pending_restore(paths);
  };
  hooks.start_background_cycle = [](std::shared_ptr<CoreState> state) {
    cloud_backup::start_background_cycle(std::move(state), agents::recheck_budget);
  };
  hooks.start_tunnel = [](std::shared_ptr<CoreState> state) { cloud::start_tunnel(*state); };
  hooks.start_agent_workers = [](CoreState& state) {
    settle_running_queue_items(state);
    queue::install_queue_services();
    context::install_project_services();
    tools::install_tools();
    chat::install_chat();
    village::install_village();
    trade::install_trade();
    petitions::install_petitions();
    connectors::install_connectors();
    // An approved "web_after_read" petition runs its held call the way the
    // agent's own web tools run it.
    auto services = petitions::petition_services();
    services.web_call = tools::held_web_call;
    // An approved "merge" petition merges as the operation does, unnamed.
    services.merge_agents = [](const std::shared_ptr<CoreState>& s, std::int64_t keep,
                               std::int64_t absorb) -> Result<std::string> {
      db::Agent kept = VORLEN_TRY(merge::merge_agents(*s, keep, absorb, std::nullopt));
      return kept.slug;
    };
    petitions::set_petition_services(std::move(services));
    merge::install_agent_services();
    // What a phone may ask for, and Face ID for guarded approvals.
    passkey::install_phone_hooks();
    // The push key for browsers, `push_test` and the petition notices.
    push::install_push();
    backup::set_load_services(load_services());
    accounts::install_coding_agents();
    return agents::start_turn_engine(state);
  };
  hooks.close_interrupted_turns = agents::close_interrupted_turns;
  hooks.tidy_uploads = attach::tidy_gathered_uploads;
  hooks.settle_agent_files = [](CoreState& state) {
    agents::undo_interrupted_removals(state);
    merge::finish_interrupted_merges(state);
  };
  hooks.check_allowance_at_start = agents::check_allowance_at_start;
  hooks.replace_rehearsal_models = [](CoreState& state) {
    return replace_rehearsal_models(state, accounts::starter_checks());
  };
  hooks.starters.cli = accounts::starter_checks().cli;
  return hooks;
}

Result<std::shared_ptr<CoreState>> open_settlement(const Paths& paths) {
  // The end-to-end test points the outside services at its stand-ins.
  if (const char* origins = std::getenv("VORLEN_SERVICE_ORIGINS")) {
    if (Status s = oauth::repoint_services(origins); !s) {
      return Error::wrap("VORLEN_SERVICE_ORIGINS", s.error());
    }
  }
  return open_vorlen(paths, program_hooks());
}

}  // namespace vorlen::desktop
