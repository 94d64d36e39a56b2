// The registered agent and cottage services; see agent_services.h.
#include "core/rpc/agent_services.h"

#include <mutex>

namespace vorlen::rpc {

namespace {

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
AgentServices& agents() {
  static AgentServices s;
  return s;
}
CottageServices& cottages() {
  static CottageServices s;
  return s;
}

}  // namespace

void set_agent_services(AgentServices services) {
  std::lock_guard<std::mutex> lock(services_mutex());
  agents() = std::move(services);
}

AgentServices agent_services() {
  std::lock_guard<std::mutex> lock(services_mutex());
  return agents();
}

void set_cottage_services(CottageServices services) {
  std::lock_guard<std::mutex> lock(services_mutex());
  cottages() = std::move(services);
}

CottageServices cottage_services() {
  std::lock_guard<std::mutex> lock(services_mutex());
  return cottages();
}

}  // namespace vorlen::rpc
