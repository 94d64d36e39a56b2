// The tool bodies' view of their neighbours (tools_internal.h): the turn
// engine's running turns, agent states, milestones, cost accounting and
// cheaper-model rule, the petition records, and the chat's temporary flag.
#include "core/agents/budget.h"
#include "core/agents/call_results.h"
#include "core/agents/states.h"
#include "core/chat/chat.h"
#include "core/tools/tools_internal.h"
#include "core/work/petitions.h"
#include "core/work/records.h"

namespace vorlen::tools::detail {

std::optional<RunningTurn> running_turn_of(CoreState& core, std::int64_t agent_id) {
  return agents::running_turn_of(core, agent_id);
}

void note_milestone(CoreState& core, std::int64_t agent_id, std::string_view label) {
  agents::note_milestone(core, agent_id, label);
}

void set_agent_state(CoreState& core, std::int64_t agent_id, AgentState state,
                     std::string activity) {
  agents::set_agent_state(core, agent_id, state, activity);
}

Result<db::Petition> file_petition(CoreState& core, std::int64_t vorlen_id,
                                   std::optional<std::int64_t> agent_id, std::string_view kind,
                                   std::string_view ask, const Json& detail) {
  // `Json` keeps its keys sorted; the stored record keeps the order it is
  // given, so the sorted order is what gets written.
  return work::raise_petition(core, vorlen_id, agent_id, kind, ask,
                              OrderedJson::parse(detail.dump()));
}

bool chat_is_temporary(CoreState& core, std::int64_t agent_id) {
  // A call is judged by the chat its turn runs in: one whose temporary chat
  // closed since (taking its session) keeps nothing either, whatever chat is
  // current now.
  if (const agents::RunningCall* call = agents::running_call()) {
    auto db = core.lock_db();
    auto kept = db->query_value<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1) AND NOT EXISTS(SELECT 1 FROM "
        "conversations WHERE session_id=?1 AND temporary<>0)",
        {call->session});
    if (kept.ok() && *kept == 0) return true;
  }
  return chat::chat_is_temporary(core, agent_id);
}

Status record_turn_cost(CoreState& core, const db::Agent& agent, std::string_view model,
                        const providers::Usage& usage, std::int64_t elapsed_ms) {
  return agents::record_turn_cost(core, agent, model, usage, false, 0,
                                  static_cast<std::uint64_t>(elapsed_ms < 0 ? 0 : elapsed_ms));
}

std::optional<std::string> check_cheaper_model(CoreState& core, std::string_view own,
                                               std::string_view other) {
  return agents::check_cheaper_model(core, own, other);
}

}  // namespace vorlen::tools::detail
