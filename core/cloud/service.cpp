// What every request to the cloud service shares: its address, the error of
// a request that got no reply, and the reply read as JSON within a bound.
#include "core/base/json_reader.h"
#include "core/cloud/cloud.h"
#include "core/http/bounded.h"
#include "core/http/http.h"
#include "core/state/state.h"

namespace vorlen::cloud {

Error cloud_unreachable(const Error& client_error) {
  return Error::wrap(std::string(kUnreachable), client_error);
}

std::string service_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string status_text(long status) {
  const char* phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

Json reply_json(std::string_view body) {
  // The strict reader bounds the nesting; anything it refuses is no JSON.
  JsonReader reader(body);
  auto value = reader.read_value();
  if (!value || !reader.finish()) return Json();
  return std::move(value).value();
}

std::optional<std::string> reply_string(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(std::string(key));
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> reply_error(const Json& body) { return reply_string(body, "error"); }

Result<ServiceReply> send_to_service(CoreState& state, HttpRequest request, std::size_t max_reply) {
  if (!state.http_client) return cloud_unreachable(Error("no HTTP client in this run"));
  auto reply = send_bounded(*state.http_client, std::move(request), max_reply);
  if (!reply) return cloud_unreachable(reply.error());
  ServiceReply out;
  out.status = reply->status;
  // A cut reply is not the service's whole answer: it reads as no JSON.
  out.body = reply->cut ? Json() : reply_json(reply->body);
  return out;
}

}  // namespace vorlen::cloud
