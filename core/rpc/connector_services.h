// The connector operations and the snapshot's connector entries, reached
// through a seam: the connectors build on this component's events and
// records, so they register their handlers here when the program starts
// (`set_connector_services`). An operation whose handler is missing answers
// "not available yet"; a missing entry reader leaves the snapshot's entries
// with what the vault alone tells (whether a pasted token is stored).
#pragma once

#include <functional>
#include <memory>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/connectors.h"
#include "core/rpc/rpc.h"
#include "core/rpc/snapshot.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

template <class Op>
using ConnectorOp = std::function<Result<Json>(const std::shared_ptr<CoreState>&, const Op&)>;

struct ConnectorServices {
  ConnectorOp<Rpc::ConnectorSet> set;
  ConnectorOp<Rpc::ConnectorToken> token;
  ConnectorOp<Rpc::ConnectorRemove> remove;
  ConnectorOp<Rpc::ConnectorSignIn> sign_in;
  ConnectorOp<Rpc::ConnectorSignOut> sign_out;
  ConnectorOp<Rpc::ConnectorLog> log;
  ConnectorOp<Rpc::ConnectorPresets> presets;
  // The snapshot's entry of one stored connector.
  std::function<ConnectorEntry(CoreState&, const db::SavedConnector&)> entry;
};
// Installs the handlers (all at once; an empty member removes that one).
void set_connector_services(ConnectorServices services);
ConnectorServices connector_services();

}  // namespace vorlen::rpc
