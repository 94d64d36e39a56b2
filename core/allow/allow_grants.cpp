// The stored rules: a project's grants of this run, the agent's current
// project, the settings panel's listing and removal. See allow.h.
//
// Rules are project grants (core/work/grants.h) of the kinds "program" and
// "folder". Only grants of this run (its boot id) count as rules; removal
// deletes rows of any run. The database lock is taken for one step at a time.
#include "core/agents/states.h"
#include "core/allow/allow.h"
#include "core/rpc/events.h"
#include "core/state/state.h"
#include "core/work/grants.h"
#include "core/work/records.h"

namespace vorlen::allow {

std::vector<Rule> load_project_grants(CoreState& state, std::int64_t project_id) {
  auto grants = work::project_grants(*state.lock_db(), project_id, state.boot_id);
  std::vector<Rule> rules;
  if (!grants) return rules;
  for (work::ProjectGrant& g : *grants) {
    if (auto kind = parse_rule_kind(g.kind)) rules.push_back(Rule{*kind, std::move(g.value)});
  }
  return rules;
}

std::vector<Rule> agent_grants(CoreState& state, std::int64_t agent_id) {
  auto project = agents::agent_project(state, agent_id);
  if (!project) return {};
  return load_project_grants(state, *project);
}

Status store_always_choice(CoreState& state, std::int64_t project_id, const AlwaysChoice& choice) {
  std::string_view kind = rule_kind_text(choice.kind);
  auto db = state.lock_db();
  auto tx = VORLEN_TRY(db::Transaction::begin(*db));
  for (const std::string& value : choice.values) {
    VORLEN_TRY(work::add_grant(*db, project_id, kind, value, state.boot_id));
  }
  return tx.commit();
}

Result<Json> allow_rules_view(CoreState& state) {
  std::int64_t vorlen_id = state.current_vorlen_id();
  std::vector<work::Project> projects;
  {
    auto db = state.lock_db();
    projects = VORLEN_TRY(work::list_projects(*db, vorlen_id));
  }
  Json out = Json::array();
  for (const work::Project& project : projects) {
    for (const Rule& rule : load_project_grants(state, project.id)) {
      Json item = Json::object();
      item["kind"] = std::string(rule_kind_text(rule.kind));
      item["project"] = project.id;
      item["project_name"] = project.name;
      item["value"] = rule.value;
      out.push_back(std::move(item));
    }
  }
  return out;
}

Status remove_allow_rule(CoreState& state, const Rule& rule, std::optional<std::int64_t> project) {
  std::vector<std::int64_t> projects;
  if (project) {
    projects.push_back(*project);
  } else {
    std::int64_t vorlen_id = state.current_vorlen_id();
    auto db = state.lock_db();
    for (const work::Project& p : VORLEN_TRY(work::list_projects(*db, vorlen_id))) {
      projects.push_back(p.id);
    }
  }
  for (std::int64_t id : projects) {
    auto db = state.lock_db();
    VORLEN_TRY(work::delete_grant(*db, id, rule_kind_text(rule.kind), rule.value));
  }
  state.emit_event(rpc::settings_event());
  return ok_status();
}

}  // namespace vorlen::allow
