// The operation `connector_sign_in` and what follows a sign-in: the
// operation prepares the attempt and answers the authorize address at once;
// a task of its own waits for the browser and stores the Grant, then
// `register_connector_urls` either tells the human why it failed (a
// "notice") or adds the provider's connectors that are not set up yet with
// their catalogue addresses (and announces "roads").
#pragma once

#include <memory>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/oauth/providers.h"
#include "core/rpc/rpc.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::connectors {

Result<Json> connector_sign_in(const std::shared_ptr<CoreState>& state,
                               const Rpc::ConnectorSignIn& r);

// After the sign-in task: its failure becomes the notice "<title> sign-in:
// <error>"; its success adds the provider's missing connectors.
void register_connector_urls(CoreState& state, const oauth::SignInProvider& provider,
                             const Status& outcome);

}  // namespace vorlen::connectors
