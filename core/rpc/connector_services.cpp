// The connectors' seam; see connector_services.h.
#include "core/rpc/connector_services.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {

constinit Registered<ConnectorServices> installed_connectors;

}  // namespace

void set_connector_services(ConnectorServices services) {
  installed_connectors.set(std::move(services));
}

ConnectorServices connector_services() { return installed_connectors.get(); }

}  // namespace vorlen::rpc
