// The tool bodies' view of their neighbours (tools_internal.h).
//
// Until the turn engine and the petition records offer these operations
// themselves, the least the tools need of them is done here: the running
// turn read from the core state, milestones and petitions written through the
// store, the agent's slot updated in place, calls priced and recorded.
#include <cstdio>

#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/calls.h"
#include "core/db/petitions.h"
#include "core/providers/catalog.h"
#include "core/rpc/events.h"
#include "core/settings.h"
#include "core/tools/tools_internal.h"
#include "core/work/records.h"

namespace vorlen::tools::detail {

std::optional<RunningTurn> running_turn_of(CoreState& core, std::int64_t agent_id) {
  auto turns = core.running_turns.lock();
  auto it = turns->find(agent_id);
  if (it == turns->end()) return std::nullopt;
  return it->second;
}

void note_milestone(CoreState& core, std::int64_t agent_id, std::string_view label) {
  auto turn = running_turn_of(core, agent_id);
  if (!turn) return;
  Status st = work::add_milestone(*core.lock_db(), turn->turn_id, label);
  if (!st.ok()) {
    std::fprintf(stderr, "milestone not recorded: %s\n", st.error().render().c_str());
  }
}

void set_agent_state(CoreState& core, std::int64_t agent_id, AgentState state,
                     std::string activity) {
  {
    auto slots = core.agent_slots.lock();
    auto it = slots->find(agent_id);
    if (it != slots->end()) {
      if (it->second.state == state && it->second.activity == activity) return;
      it->second.state = state;
      it->second.activity = activity;
    }
  }
  std::optional<std::int64_t> task;
  if (auto turn = running_turn_of(core, agent_id)) task = turn->task_id;
  core.emit_event(rpc::agent_state_event(agent_id, state, std::move(activity), task));
}

Result<db::Petition> file_petition(CoreState& core, std::int64_t vorlen_id,
                                   std::optional<std::int64_t> agent_id, std::string_view kind,
                                   std::string_view ask, const Json& detail) {
  // `Json` keeps its keys sorted; the stored record keeps the order it is
  // given, so the sorted order is what gets written.
  OrderedJson stored = OrderedJson::parse(detail.dump());
  std::vector<db::Petition> open;
  db::Petition petition;
  {
    auto db = core.lock_db();
    petition = VORLEN_TRY(db::insert_petition(*db, vorlen_id, agent_id, kind, ask, stored));
  }
  if (agent_id) {
    if (auto turn = running_turn_of(core, *agent_id)) {
      VORLEN_TRY((*core.lock_db())
                     .execute("UPDATE petitions SET task_id=?, turn_id=? WHERE id=?",
                              {turn->task_id, turn->turn_id, petition.id}));
    }
  }
  open = VORLEN_TRY(db::open_petitions(*core.lock_db()));
  core.emit_event(rpc::petitions_event(open));
  return petition;
}

bool chat_is_temporary(CoreState& core, std::int64_t agent_id) {
  auto db = core.lock_db();
  auto conversation = work::current_conversation(*db, agent_id);
  if (!conversation.ok()) return false;
  auto flag = db->query_value<std::int64_t>("SELECT temporary FROM conversations WHERE id=?",
                                            {conversation.value()});
  return flag.ok() && flag.value() != 0;
}

Status record_turn_cost(CoreState& core, const db::Agent& agent, std::string_view model,
                        const providers::Usage& usage, std::int64_t elapsed_ms) {
  Settings settings = current_settings(core);
  double cost = providers::call_cost(model, usage, settings.prices);
  auto db = core.lock_db();
  return db::insert_call(*db, agent.id, agent.vorlen_id, model,
                         static_cast<std::int64_t>(usage.input_tokens),
                         static_cast<std::int64_t>(usage.output_tokens), cost, elapsed_ms);
}

std::optional<std::string> check_cheaper_model(CoreState& core, std::string_view own,
                                               std::string_view other) {
  if (own == "rehearsal" || other == "rehearsal") return "the rehearsal model can't be swapped";
  Settings settings = current_settings(core);
  if (!providers::model_ready(settings, other)) {
    return std::string(other) + " isn't set up in Settings";
  }
  if (providers::provider_of(own) != providers::provider_of(other)) {
    return std::string(other) + " is from a different provider than " + std::string(own);
  }
  Price mine = providers::model_price(own, settings.prices);
  Price theirs = providers::model_price(other, settings.prices);
  if (!(theirs.output < mine.output) || theirs.input > mine.input) {
    return std::string(other) + " isn't cheaper than " + std::string(own);
  }
  return std::nullopt;
}

std::string clip_chars(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  return std::string(take_chars(text, n)) + " \u2026";
}

}  // namespace vorlen::tools::detail
