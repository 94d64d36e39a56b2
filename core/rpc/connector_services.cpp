// The connectors' seam; see connector_services.h.
#include "core/rpc/connector_services.h"

#include <mutex>

namespace vorlen::rpc {

namespace {

struct Installed {
  std::mutex m;
  ConnectorServices services;
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

void set_connector_services(ConnectorServices services) {
  std::lock_guard lock(installed().m);
  installed().services = std::move(services);
}

ConnectorServices connector_services() {
  std::lock_guard lock(installed().m);
  return installed().services;
}

}  // namespace vorlen::rpc
