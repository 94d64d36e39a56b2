// The lifecycle's and the merge's registration (install.h).
#include "core/merge/install.h"

#include "core/agents/lifecycle.h"
#include "core/merge/merge.h"
#include "core/rpc/agent_services.h"
#include "core/state/state.h"

namespace vorlen::merge {

void install_agent_services() {
  rpc::AgentServices s;
  s.create_agent = [](CoreState& core, std::int64_t vorlen_id, const std::string& name,
                      const std::string& role, const std::string& prompt,
                      const std::optional<std::string>& model,
                      const std::optional<std::vector<std::string>>& tools) {
    return agents::create_agent(core, vorlen_id, name, role, prompt, model, tools);
  };
  s.removal_preview = agents::removal_preview;
  s.remove_agent = [](CoreState& core, std::int64_t id, bool notes, bool files, bool chats) {
    return agents::remove_agent(core, id, agents::KeepChoice{notes, files, chats});
  };
  s.merge_preview = merge_preview;
  s.merge_agents = [](CoreState& core, std::int64_t keep, std::int64_t absorb,
                      const std::optional<std::string>& name) -> Result<Json> {
    db::Agent kept = VORLEN_TRY(merge_agents(core, keep, absorb, name));
    return Json(kept.to_json());
  };
  s.set_agent_key = [](CoreState& core, std::int64_t id, const std::string& provider,
                       const std::optional<std::string>& key) {
    return agents::set_agent_key(core, id, provider, key);
  };
  rpc::set_agent_services(std::move(s));
}

}  // namespace vorlen::merge
