// The services behind the agent operations and the placing of cottages,
// registered at start by the subsystems that own them: the turn engine's
// agent lifecycle and the merge (which build on this component, so the
// dispatcher reaches them through this table), and the village, which says
// where a cottage may stand and puts it there.
//
// A service not registered answers "not available yet"; in particular a
// `create_agent` with a place is refused before anything is made until the
// village registers `check_spot` and `place_cottage`. Each setter replaces
// its whole group; getters copy under a mutex, so a call never holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

struct AgentServices {
  // The new agent's id (its worker started, "agents" announced).
  std::function<Result<std::int64_t>(CoreState&, std::int64_t vorlen_id, const std::string& name,
                                     const std::string& role, const std::string& prompt,
                                     const std::optional<std::string>& model,
                                     const std::optional<std::vector<std::string>>& tools)>
      create_agent;
  // {"chats", "files", "notes_chars"}.
  std::function<Result<Json>(CoreState&, std::int64_t agent_id)> removal_preview;
  std::function<Status(CoreState&, std::int64_t agent_id, bool notes, bool files, bool chats)>
      remove_agent;
  // The preview object, and the kept agent's record after the merge.
  std::function<Result<Json>(CoreState&, std::int64_t keep, std::int64_t absorb,
                             const std::optional<std::string>& name)>
      merge_preview;
  std::function<Result<Json>(CoreState&, std::int64_t keep, std::int64_t absorb,
                             const std::optional<std::string>& name)>
      merge_agents;
  // Writes (a key) or removes (none) the agent's own provider key.
  std::function<Status(CoreState&, std::int64_t agent_id, const std::string& provider,
                       const std::optional<std::string>& key)>
      set_agent_key;
};
void set_agent_services(AgentServices services);
AgentServices agent_services();

// Where an agent's cottage stands.
struct CottageServices {
  // None when a cottage may stand at (x, z) in the settlement, else the
  // refusal text ("that's outside the village", ...).
  std::function<Result<std::optional<std::string>>(CoreState&, std::int64_t vorlen_id, double x,
                                                   double z)>
      check_spot;
  // Puts the agent's cottage at the spot and marks it placed.
  std::function<Status(CoreState&, std::int64_t agent_id, double x, double z, double rot)>
      place_cottage;
  // Marks the agent as needing a spot.
  std::function<Status(CoreState&, std::int64_t agent_id)> unplace_agent;
};
void set_cottage_services(CottageServices services);
CottageServices cottage_services();

}  // namespace vorlen::rpc
