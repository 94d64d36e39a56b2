// The connector operations of the dispatcher (`connector_set`,
// `connector_token`, `connector_remove`, `connector_log`,
// `connector_presets`, `connector_sign_out`; `connector_sign_in` is in
// sign_in.h) and the registration of the
// connectors with the dispatcher, the snapshot, the petitions' approved
// writes and the tools.
//
// Each operation checks before its first write and changes nothing when it
// refuses; a change announces `roads`. The database lock is held for one
// store call at a time.
#pragma once

#include <memory>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/rpc/rpc.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::connectors {

Result<Json> connector_set(CoreState& state, const Rpc::ConnectorSet& r);
Result<Json> connector_token(CoreState& state, const Rpc::ConnectorToken& r);
Result<Json> connector_remove(CoreState& state, const Rpc::ConnectorRemove& r);
Result<Json> connector_log_op(CoreState& state, const Rpc::ConnectorLog& r);
Result<Json> connector_presets(CoreState& state);
Result<Json> connector_sign_out(CoreState& state, const Rpc::ConnectorSignOut& r);

// Installs the operations and the snapshot's entry reader with the
// dispatcher. Call once at start-up.
void install_connectors();

}  // namespace vorlen::connectors
