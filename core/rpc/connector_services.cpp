// The connectors' seam; see connector_services.h.
#include "core/rpc/connector_services.h"

#include "core/base/registered.h"

namespace vorlen::rpc {

namespace {

constinit Registered<ConnectorServices> installed;

}  // namespace

void set_connector_services(ConnectorServices services) { installed.set(std::move(services)); }

ConnectorServices connector_services() { return installed.get(); }

}  // namespace vorlen::rpc
