// Joining the cloud service; see cloud.h.
//
// The order of a join is fixed: the settings are read without the lock
// (a joined computer pays nothing more), the lock is taken, the settings
// are read again (another caller may have joined meanwhile), one request
// goes out, and only a reply that carries both `mac_id` and `secret` as
// strings is saved, first to the file and then to memory.
#include <mutex>

#include "core/cloud/cloud.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::cloud {

namespace {

constexpr std::chrono::seconds kJoinTimeout{20};

std::mutex join_lock;

}  // namespace

Result<std::string> ensure_joined(CoreState& state) {
  if (std::string secret = current_settings(state).cloud.secret; !secret.empty()) return secret;

  std::lock_guard hold(join_lock);
  Settings settings = current_settings(state);
  if (!settings.cloud.secret.empty()) return settings.cloud.secret;

  HttpRequest request;
  request.method = "POST";
  request.url = service_url(settings.cloud.url, "/v1/join");
  request.headers = {{"content-type", "application/json"}};
  request.body = "{}";
  request.timeout = kJoinTimeout;
  ServiceReply reply = VORLEN_TRY(send_to_service(state, std::move(request)));
  if (reply.status < 200 || reply.status > 299) {
    if (auto text = reply_error(reply.body)) return Error(*text);
    return Error("the Dunmir service refused to let this computer join (" +
                 status_text(reply.status) + ")");
  }
  auto mac_id = reply_string(reply.body, "mac_id");
  if (!mac_id) return Error("the Dunmir service sent no mac_id");
  auto secret = reply_string(reply.body, "secret");
  if (!secret) return Error("the Dunmir service sent no secret");

  VORLEN_TRY(save_cloud_identity(state.paths.settings_path, CloudIdentity{*mac_id, *secret, ""}));
  Settings fresh = current_settings(state);
  fresh.cloud.mac_id = *mac_id;
  fresh.cloud.secret = *secret;
  VORLEN_TRY(store_settings(state, std::move(fresh)));
  return *secret;
}

}  // namespace vorlen::cloud
