// The one routine of requests to the cloud service for friends and trades;
// see cloud_request.h.
#include "core/trade/cloud_request.h"

#include <atomic>

#include "core/cloud/cloud.h"
#include "core/http/http.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::trade {

namespace {

std::atomic<std::int64_t> request_timeout_ms{kRequestTimeout.count()};

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

}  // namespace

void set_request_timeout_for_tests(std::chrono::milliseconds timeout) {
  request_timeout_ms = timeout.count();
}

Result<Json> cloud_request(CoreState& state, Method method, const ServicePath& path,
                           const Json& body) {
  auto secret = cloud::ensure_joined(state);
  // The join's own text, as it stands; its cause (a join that timed out) is
  // no sign that this request went anywhere.
  if (!secret) return Error(secret.error().render());

  // The address is read for every request: an edit of [cloud] url counts
  // from the next one.
  std::string base = current_settings(state).cloud.url;

  HttpRequest request;
  request.method = method_name(method);
  request.url = cloud::service_url(base, path.text());
  request.headers = {{"authorization", "Bearer " + *secret}, {"content-type", "application/json"}};
  request.body = json_text(body);
  request.timeout = std::chrono::milliseconds(request_timeout_ms.load());

  auto reply = cloud::send_to_service(state, std::move(request), kMaxSocialReply);
  if (!reply) return reply.error();
  if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
  if (auto text = cloud::reply_error(reply->body)) return Error(*text);
  return Error("the Dunmir service refused");
}

bool may_have_acted(const Error& e) { return http_request_sent(e); }

}  // namespace vorlen::trade
