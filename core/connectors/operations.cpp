// The connector operations; see operations.h.
#include "core/connectors/operations.h"

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/connectors/actions.h"
#include "core/connectors/catalog.h"
#include "core/connectors/requests.h"
#include "core/connectors/sign_in.h"
#include "core/db/connectors.h"
#include "core/oauth/providers.h"
#include "core/rpc/connector_services.h"
#include "core/rpc/events.h"
#include "core/state/state.h"

namespace vorlen::connectors {

Result<Json> connector_set(CoreState& state, const Rpc::ConnectorSet& r) {
  if (!valid_connector_name(r.name)) {
    return Error("a connector's name is short lowercase letters, digits and dashes");
  }
  std::string address;
  if (r.base_url && !trim(*r.base_url).empty()) {
    address = *r.base_url;
  } else if (auto t = find_connector_template(r.name); t && !t->own_address) {
    address = t->base_url;
  } else {
    return Error("give " + echo_text(r.name) + "'s https address");
  }
  VORLEN_TRY(parse_connector_address(address));
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::save_connector(*db, r.name, trim(address)));
  }
  state.emit_event(rpc::roads_event());
  return Json{{"set", r.name}};
}

Result<Json> connector_token(CoreState& state, const Rpc::ConnectorToken& r) {
  std::optional<std::string> stored;
  {
    auto db = state.lock_db();
    stored = VORLEN_TRY(db::connector_base_url(*db, r.name));
  }
  if (!stored) return Error("add " + echo_text(r.name) + " first");
  if (trim(r.token).empty()) return Error("paste the token");
  // The token goes out in a header: a line break or other control character
  // (two lines pasted at once) would only fail every later call, with an
  // error the agent sees and the human doesn't.
  for (unsigned char c : trim(r.token)) {
    if (c < 0x20 || c == 0x7f) {
      return Error("the token is one line without control characters; paste only the token");
    }
  }
  std::string vault_name = r.name;
  if (r.write.value_or(false)) {
    if (connector_actions(r.name).empty()) return Error(r.name + " has no write actions");
    vault_name = write_token_name(r.name);
  }
  VORLEN_TRY(save_connector_token(state.paths.root, vault_name, r.token));
  state.emit_event(rpc::roads_event());
  return Json{{"saved", r.name}};
}

Result<Json> connector_remove(CoreState& state, const Rpc::ConnectorRemove& r) {
  if (!valid_connector_name(r.name)) return Error("no connector called " + echo_text(r.name));
  {
    auto db = state.lock_db();
    VORLEN_TRY(db::delete_connector(*db, r.name));
  }
  remove_connector_tokens(state.paths.root, r.name);
  state.emit_event(rpc::roads_event());
  return Json{{"removed", r.name}};
}

Result<Json> connector_log_op(CoreState& state, const Rpc::ConnectorLog& r) {
  auto db = state.lock_db();
  auto rows = VORLEN_TRY(db::connector_log(*db, r.name, 20));
  return Json{{"writes", rows}};
}

Result<Json> connector_presets(CoreState& state) {
  Json presets = Json::array();
  for (const auto& t : connector_templates()) presets.push_back(t.to_json());
  Json providers = Json::array();
  for (const auto& v : oauth::provider_views(state.paths.root)) providers.push_back(v.to_json());
  Json hints = Json::object();
  for (const auto& [name, hint] : connector_write_hints()) hints[name] = hint;
  return Json{{"presets", presets},
              {"writes", write_action_rows(connector_action_table())},
              {"write_help", hints},
              {"providers", providers}};
}

Result<Json> connector_sign_out(CoreState& state, const Rpc::ConnectorSignOut& r) {
  auto provider = oauth::find_sign_in_provider(r.provider);
  if (!provider) return Error("no sign-in called " + echo_text(r.provider));
  oauth::sign_out_provider(state.paths.root, provider->name);
  state.emit_event(rpc::roads_event());
  return Json{{"signed_out", provider->name}};
}

void install_connectors() {
  rpc::ConnectorServices s = rpc::connector_services();
  s.set = [](const std::shared_ptr<CoreState>& st, const Rpc::ConnectorSet& r) {
    return connector_set(*st, r);
  };
  s.token = [](const std::shared_ptr<CoreState>& st, const Rpc::ConnectorToken& r) {
    return connector_token(*st, r);
  };
  s.remove = [](const std::shared_ptr<CoreState>& st, const Rpc::ConnectorRemove& r) {
    return connector_remove(*st, r);
  };
  s.log = [](const std::shared_ptr<CoreState>& st, const Rpc::ConnectorLog& r) {
    return connector_log_op(*st, r);
  };
  s.presets = [](const std::shared_ptr<CoreState>& st, const Rpc::ConnectorPresets&) {
    return connector_presets(*st);
  };
  s.sign_out = [](const std::shared_ptr<CoreState>& st, const Rpc::ConnectorSignOut& r) {
    return connector_sign_out(*st, r);
  };
  s.sign_in = [](const std::shared_ptr<CoreState>& st, const Rpc::ConnectorSignIn& r) {
    return connector_sign_in(st, r);
  };
  s.entry = [](CoreState& st, const db::SavedConnector& c) {
    return connector_entry(st.paths.root, c.name, c.base_url);
  };
  rpc::set_connector_services(std::move(s));
}

}  // namespace vorlen::connectors
