// Starting a sign-in and registering its connectors; see sign_in.h.
#include "core/connectors/sign_in.h"

#include <cstdio>
#include <thread>

#include "core/connectors/catalog.h"
#include "core/db/connectors.h"
#include "core/oauth/signin.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

namespace vorlen::connectors {

Result<Json> connector_sign_in(const std::shared_ptr<CoreState>& state,
                               const Rpc::ConnectorSignIn& r) {
  std::shared_ptr<oauth::SignInAttempt> attempt = VORLEN_TRY(oauth::prepare_sign_in(
      state->paths.root, r.name, r.write.value_or(false), state->cloud_credentials()));
  std::string url = attempt->authorize_url;
  oauth::LoopbackLimits limits = oauth::sign_in_limits();
  std::thread([state, attempt, limits] {
    try {
      Status outcome = oauth::run_sign_in(*attempt, *state->http_client, limits);
      register_connector_urls(*state, attempt->provider, outcome);
    } catch (const std::exception& e) {
      // A task that ended without an outcome leaves nothing behind.
      std::fprintf(stderr, "sign-in ended without an outcome: %s\n", e.what());
    }
  }).detach();
  return Json{{"url", url}};
}

void register_connector_urls(CoreState& state, const oauth::SignInProvider& provider,
                             const Status& outcome) {
  if (!outcome) {
    state.emit_event(rpc::notice_event(provider.title + " sign-in: " + outcome.error().render()));
    return;
  }
  for (const auto& service : provider.services) {
    auto t = find_connector_template(service);
    if (!t) continue;
    auto db = state.lock_db();
    auto known = db::connector_base_url(*db, service);
    if (known && *known) continue;
    (void)db::save_connector(*db, service, t->base_url);
  }
  state.emit_event(rpc::roads_event());
}

}  // namespace vorlen::connectors
