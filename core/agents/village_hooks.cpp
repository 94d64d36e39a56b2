// The village's side of the turn engine; see village_hooks.h.
#include "core/agents/village_hooks.h"

#include "core/agents/seams.h"
#include "core/base/time.h"
#include "core/db/calls.h"
#include "core/db/stores.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

namespace vorlen::agents {

bool agent_placed(CoreState& state, std::int64_t agent_id) {
  auto db = state.read_db();
  auto placed = db->query_value<std::int64_t>("SELECT placed FROM agents WHERE id=?", {agent_id});
  return !placed || *placed != 0;
}

Status count_mayor_prompt(CoreState& state, std::int64_t vorlen_id) {
  // The prompt, the day's count and the seed it may bring go in together:
  // a failure part-way never counts a third prompt without its seed.
  std::int64_t prompts = 0;
  {
    auto db = state.lock_db();
    auto tx = VORLEN_TRY(db::Savepoint::begin(*db, "mayor_prompt"));
    VORLEN_TRY(db::add_stock(*db, vorlen_id, "prompt", 1));
    VORLEN_TRY(db::add_day_counts(*db, vorlen_id, today(), {{"prompts", 1}}));
    prompts = VORLEN_TRY(db::load_stores(*db, vorlen_id)).prompt;
    if (prompts % 3 == 0) VORLEN_TRY(db::add_stock(*db, vorlen_id, "seed_grain", 1));
    VORLEN_TRY(tx.release());
  }
  if (prompts % 3 != 0) return ok_status();
  if (auto sow = village_services().sow_grain_patch) VORLEN_TRY(sow(state, vorlen_id));
  state.emit_event(rpc::roads_event());
  return ok_status();
}

}  // namespace vorlen::agents
