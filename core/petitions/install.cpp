// The petitions' registration with the dispatcher (install.h).
#include "core/petitions/install.h"

#include "core/agents/budget.h"
#include "core/allow/allow.h"
#include "core/connectors/call.h"
#include "core/petitions/petitions.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/dispatch_internal.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/terminal/terminal.h"
#include "core/tools/connector_tools.h"

namespace vorlen::petitions {

void install_petitions() {
  rpc::ControlServices control = rpc::control_services();
  control.answer = [](const std::shared_ptr<CoreState>& s, std::int64_t id,
                      const std::string& action,
                      const std::string& text) { return answer_petition(s, id, action, text); };
  control.terminal_run = [](const std::shared_ptr<CoreState>& s, std::int64_t agent_id,
                            const std::string& command) {
    return terminal::terminal_run(*s, agent_id, command);
  };
  control.allow_rules = [](const std::shared_ptr<CoreState>& s) {
    return allow::allow_rules_view(*s);
  };
  control.allow_rule_remove = [](const std::shared_ptr<CoreState>& s, const Rpc::Rule& rule,
                                 std::optional<std::int64_t> project) {
    allow::Rule r{
        rule.kind == Rpc::Rule::Kind::folder ? allow::RuleKind::folder : allow::RuleKind::program,
        rule.value};
    return allow::remove_allow_rule(*s, r, project);
  };
  rpc::set_control_services(std::move(control));

  PetitionServices services = petition_services();
  services.budget_today = [](CoreState& s) { return agents::budget_today(s); };
  services.raise_today = [](CoreState& s, double amount) { return agents::raise_today(s, amount); };
  services.daily_budget = [](CoreState& s) { return current_settings(s).daily_budget; };
  services.connector_write = [](const std::shared_ptr<CoreState>& s, const db::Petition& p) {
    auto sent = connectors::send_approved_write(*s, p);
    return WriteOutcome{sent.sent, std::move(sent.text)};
  };
  set_petition_services(std::move(services));
  // Authorized connector writes and drafts are approved as the human would.
  tools::set_write_approver(auto_approve_petition);
}

}  // namespace vorlen::petitions
