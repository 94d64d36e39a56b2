// Registering this computer with an invitation and leaving the service; see
// cloud.h. Neither takes the join lock: they write the identity whole from
// their own reply (or empty it), through the same writer as a join.
#include "core/base/unicode.h"
#include "core/cloud/cloud.h"
#include "core/cloud/tunnel.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::cloud {

namespace {

constexpr std::chrono::seconds kTimeout{60};

Error refused(const Json& body) {
  if (auto text = reply_error(body)) return Error(*text);
  return Error("the Dunmir service refused");
}

}  // namespace

Result<Json> cloud_register(CoreState& state, std::string_view invite,
                            std::string_view computer_name) {
  Settings settings = current_settings(state);
  if (!settings.cloud.tunnel_token.empty()) {
    return Error("this computer already has a phone address: " + settings.phone.public_url);
  }
  if (!find_cloudflared()) return Error(std::string(kCloudflaredMissing));

  HttpRequest request;
  request.method = "POST";
  request.url = service_url(settings.cloud.url, "/v1/register");
  request.headers = {{"content-type", "application/json"}};
  if (!settings.cloud.secret.empty()) {
    request.headers.emplace_back("authorization", "Bearer " + settings.cloud.secret);
  }
  Json body = {{"invite", std::string(trim(invite))},
               {"name", std::string(computer_name)},
               {"port", settings.phone.port}};
  request.body = json_text(body);
  request.timeout = kTimeout;
  ServiceReply reply = VORLEN_TRY(send_to_service(state, std::move(request)));
  if (reply.status < 200 || reply.status > 299) return refused(reply.body);

  // Looked at in this order; the first missing one is named.
  std::string fields[4];
  const char* names[4] = {"public_url", "mac_id", "secret", "tunnel_token"};
  for (int i = 0; i < 4; ++i) {
    auto text = reply_string(reply.body, names[i]);
    if (!text) return Error(std::string("the Dunmir service sent no ") + names[i]);
    fields[i] = std::move(*text);
  }
  VORLEN_TRY(save_cloud_identity(state.paths.settings_path,
                                 CloudIdentity{fields[1], fields[2], fields[3]}));
  Settings fresh = fresh_settings(state);
  fresh.phone.public_url = fields[0];
  VORLEN_TRY(store_settings(state, std::move(fresh)));
  start_tunnel(state);
  return Json{{"public_url", fields[0]}};
}

Result<Json> cloud_leave(CoreState& state) {
  Settings settings = current_settings(state);
  if (settings.cloud.tunnel_token.empty()) {
    return Error("this computer has no Dunmir phone address");
  }

  HttpRequest request;
  request.method = "DELETE";
  request.url = service_url(settings.cloud.url, "/v1/mac");
  request.headers = {{"authorization", "Bearer " + settings.cloud.secret}};
  request.timeout = kTimeout;
  ServiceReply reply = VORLEN_TRY(send_to_service(state, std::move(request)));
  // 401: the service no longer knows this computer, which is what leaving
  // asks for.
  bool left = (reply.status >= 200 && reply.status <= 299) || reply.status == 401;
  if (!left) return refused(reply.body);

  cancel_tunnel(state);
  VORLEN_TRY(save_cloud_identity(state.paths.settings_path, std::nullopt));
  Settings fresh = fresh_settings(state);
  fresh.phone.public_url.clear();
  VORLEN_TRY(store_settings(state, std::move(fresh)));
  return Json::object();
}

}  // namespace vorlen::cloud
