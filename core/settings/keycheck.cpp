// The API key check; see keycheck.h.
#include "core/settings/keycheck.h"

#include "core/state/state.h"

namespace vorlen {

namespace {

constexpr std::chrono::seconds kKeyCheckTimeout{15};

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Result<HttpRequest> key_check_request(const Settings& settings, std::string_view provider,
                                      std::string_view key) {
  HttpRequest req;
  req.method = "GET";
  req.timeout = kKeyCheckTimeout;
  req.read_body = false;  // the status decides; the body is never read
  if (provider == "anthropic") {
    req.url = without_trailing_slashes(settings.anthropic.base_url) + "/v1/models";
    req.headers = {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
  } else if (provider == "openai") {
    // The base already carries its version path (/v1).
    req.url = without_trailing_slashes(settings.openai.base_url) + "/models";
    req.headers = {{"Authorization", "Bearer " + std::string(key)}};
  } else {
    return Error("keys are for anthropic or openai");
  }
  return req;
}

Status check_api_key_with(const HttpClient& client, const Settings& settings,
                          std::string_view provider, std::string_view key) {
  HttpRequest req = VORLEN_TRY(key_check_request(settings, provider, key));
  std::string name(provider);
  auto reply = client.send(req);
  if (!reply) {
    return Error("couldn't reach " + name + " to check the key: " + reply.error().render());
  }
  long status = reply->status;
  if (status >= 200 && status <= 299) return ok_status();
  if (status == 401 || status == 403) return Error(name + " didn't accept that key");
  return Error(name + " answered " + std::to_string(status) + " while checking the key");
}

Status check_api_key(CoreState& state, std::string_view provider, std::string_view key) {
  Settings settings = current_settings(state);
  std::shared_ptr<HttpClient> client = state.http_client;
  if (!client) client = std::make_shared<HttpClient>();
  return check_api_key_with(*client, settings, provider, key);
}

}  // namespace vorlen
