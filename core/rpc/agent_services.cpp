// The registered agent and cottage services; see agent_services.h.
#include "core/rpc/agent_services.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {

constinit Registered<AgentServices> agents;
constinit Registered<CottageServices> cottages;

}  // namespace

void set_agent_services(AgentServices services) { agents.set(std::move(services)); }

AgentServices agent_services() { return agents.get(); }

void set_cottage_services(CottageServices services) { cottages.set(std::move(services)); }

CottageServices cottage_services() { return cottages.get(); }

}  // namespace vorlen::rpc
