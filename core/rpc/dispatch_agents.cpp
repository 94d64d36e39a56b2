// The arms of the agent, settlement and settings operations.
//
// The agent lifecycle and the merge belong to subsystems that build on this
// one; their arms reach them through the registered agent services, and a
// cottage's spot through the village's (agent_services.h). `save_settings`
// runs one at a time: each save reads the settings and writes its changed
// copy back, so two saves side by side would each drop the other's change.
// `select_vorlen` refuses an id that names no settlement, so that no later
// operation works on a settlement that does not exist.
#include <algorithm>
#include <mutex>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/db/calls.h"
#include "core/db/kv.h"
#include "core/db/vorlens.h"
#include "core/rpc/agent_services.h"
#include "core/rpc/dispatch_internal.h"
#include "core/rpc/events.h"
#include "core/rpc/list_entries.h"
#include "core/settings/settings.h"
#include "core/vorlen/founding.h"

namespace vorlen::rpc {

namespace {

std::mutex& save_settings_mutex() {
  static std::mutex m;
  return m;
}

constexpr std::string_view kQuietHoursText = "quiet hours look like 22-7 (from 10pm to 7am)";
constexpr std::string_view kPhoneAddressText =
    "the phone address must start with https:// (phones only install and notify over https)";

// Why a settlement's name (trimmed) is refused.
std::string vorlen_name_refusal(NameFault fault, std::string_view name) {
  return name_refusal(fault, "a dunmir's name", "a dunmir needs a name", db::kVorlenNameChars,
                      name);
}

// Applies the patch to `s`; the first refusal, with `s` then half-changed
// (the caller drops it).
Status apply_patch(Settings& s, const SettingsPatch& p) {
  if (p.default_model) s.default_model = *p.default_model;
  if (p.reference_model) s.reference_model = *p.reference_model;
  if (p.sandbox_mode) s.sandbox_mode = *p.sandbox_mode;
  if (p.theme) s.theme = *p.theme;
  if (p.time_of_day) s.time_of_day = *p.time_of_day;
  if (p.openai_base_url) s.openai.base_url = *p.openai_base_url;
  if (p.ollama_url) s.ollama.base_url = *p.ollama_url;
  if (p.budget_reset_hour) s.budget_reset_hour = std::min<std::uint8_t>(*p.budget_reset_hour, 23);
  if (p.daily_budget) s.daily_budget = std::max(*p.daily_budget, 0.0);
  if (p.usage_count) s.usage_count = *p.usage_count;
  if (p.quiet_hours) {
    PhoneCfg trial;
    trial.quiet_hours = std::string(trim(*p.quiet_hours));
    if (!trial.quiet_hours.empty()) {
      bool any = false;
      for (unsigned h = 0; h < 24 && !any; ++h) any = in_quiet_hours(trial, h);
      if (!any) return Error(std::string(kQuietHoursText));
    }
    s.phone.quiet_hours = trial.quiet_hours;
  }
  if (p.public_url) {
    std::string url(trim(*p.public_url));
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty() && !url.starts_with("https://")) return Error(std::string(kPhoneAddressText));
    s.phone.public_url = url;
  }
  return ok_status();
}

}  // namespace

Result<Json> Arms::operator()(Rpc::SaveSettings& r) const {
  std::lock_guard<std::mutex> one_at_a_time(save_settings_mutex());
  Settings copy = current_settings(*state);
  VORLEN_TRY(apply_patch(copy, r.patch));
  VORLEN_TRY(store_settings(*state, std::move(copy)));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::CreateAgent& r) const {
  AgentServices agents = agent_services();
  CottageServices cottages = cottage_services();
  if (!agents.create_agent) return not_available();
  // Whatever the agent will need for its cottage must be there before it
  // exists: nothing is made when the spot cannot be tested.
  if (r.place ? !cottages.check_spot || !cottages.place_cottage : !cottages.unplace_agent) {
    return not_available();
  }
  std::int64_t vorlen_id = state->current_vorlen_id();
  if (r.place) {
    auto refusal = VORLEN_TRY(cottages.check_spot(*state, vorlen_id, r.place->x, r.place->z));
    if (refusal) return Error(*refusal);
  }
  std::int64_t id = VORLEN_TRY(agents.create_agent(*state, vorlen_id, r.name, r.role,
                                                   r.prompt.value_or(""), r.model, r.tools));
  if (r.place) {
    VORLEN_TRY(
        cottages.place_cottage(*state, id, r.place->x, r.place->z, r.place->rot.value_or(0)));
  } else {
    VORLEN_TRY(cottages.unplace_agent(*state, id));
  }
  return Json{{"agent_id", id}};
}

Result<Json> Arms::operator()(Rpc::RemoveAgent& r) const {
  AgentServices agents = agent_services();
  if (!r.keep) {
    if (!agents.removal_preview) return not_available();
    Json preview = VORLEN_TRY(agents.removal_preview(*state, r.agent_id));
    return Json{{"ask", preview}};
  }
  if (!agents.remove_agent) return not_available();
  VORLEN_TRY(agents.remove_agent(*state, r.agent_id, r.keep->notes, r.keep->files, r.keep->chats));
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::MergePreview& r) const {
  AgentServices agents = agent_services();
  if (!agents.merge_preview) return not_available();
  return agents.merge_preview(*state, r.keep_id, r.absorb_id, r.name);
}

Result<Json> Arms::operator()(Rpc::UpdateAgent& r) const {
  db::Agent agent = VORLEN_TRY(db::agent_by_id(*state->lock_db(), r.agent_id));
  if (r.model) agent.model = *r.model;
  if (r.role) agent.role = *r.role;
  if (r.prompt) agent.prompt = *r.prompt;
  if (r.tools) agent.tools = *r.tools;
  if (r.effort) agent.effort = r.effort->empty() ? std::nullopt : r.effort;
  VORLEN_TRY(db::update_agent(*state->lock_db(), agent));
  state->emit_event(agents_event());
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::FoundVorlen& r) const {
  std::size_t existing = VORLEN_TRY(db::list_vorlens(*state->lock_db())).size();
  auto [x, z] = founding::next_vorlen_spot(existing);
  founding::Founding f;
  f.name = std::string(trim(r.name));
  // A blank name founds a village without one; a name that can't be shown
  // in one line is refused before anything is made.
  if (NameFault fault = name_fault(f.name, db::kVorlenNameChars);
      fault != NameFault::none && fault != NameFault::blank) {
    return Error(vorlen_name_refusal(fault, f.name));
  }
  f.x = x;
  f.z = z;
  f.mayor_model = current_settings(*state).default_model;
  std::int64_t id = VORLEN_TRY(founding::found_vorlen(*state, f));
  std::int64_t seed = VORLEN_TRY(founding::random_landscape_seed());
  VORLEN_TRY(db::set_vorlen_seed(*state->lock_db(), id, seed));
  db::Agent mayor = VORLEN_TRY(db::mayor_of(*state->lock_db(), id));
  state->start_agent_worker(mayor.id);
  VORLEN_TRY(db::kv_set(*state->lock_db(), founding::kCurrentVorlenKey, std::to_string(id)));
  state->emit_event(agents_event());
  return Json{{"vorlen_id", id}};
}

Result<Json> Arms::operator()(Rpc::RenameVorlen& r) const {
  std::string name(trim(r.name));
  if (NameFault fault = name_fault(name, db::kVorlenNameChars); fault != NameFault::none) {
    return Error(vorlen_name_refusal(fault, name));
  }
  VORLEN_TRY(db::rename_vorlen(*state->lock_db(), r.vorlen_id, name));
  state->emit_event(agents_event());
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::SelectVorlen& r) const {
  {
    auto db = state->lock_db();
    auto found = VORLEN_TRY(db->query_opt("SELECT id FROM vorlens WHERE id=?", {r.vorlen_id}));
    if (!found) return Error("there's no such dunmir");
    VORLEN_TRY(db::kv_set(*db, "current_vorlen", std::to_string(r.vorlen_id)));
  }
  state->emit_event(agents_event());
  return Json::object();
}

Result<Json> Arms::operator()(Rpc::MergeAgents& r) const {
  AgentServices agents = agent_services();
  if (!agents.merge_agents) return not_available();
  return agents.merge_agents(*state, r.keep_id, r.absorb_id, r.name);
}

Result<Json> Arms::operator()(Rpc::Ledger&) const {
  auto lines = VORLEN_TRY(db::usage_today(*state->read_db()));
  Json out = Json::array();
  for (const db::UsageLine& l : lines) out.push_back(usage_entry(l));
  return out;
}

}  // namespace vorlen::rpc
