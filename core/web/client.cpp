// The web client's rules: destinations, the redirect policy and the
// redirect loop; see client.h. The transfer itself is client_curl.cpp.
#include "core/web/client.h"

#include <mutex>

#include "core/web/client_internal.h"

namespace vorlen::web {

namespace {

bool followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::mutex& client_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const WebClient>& client_slot() {
  static std::shared_ptr<const WebClient> slot;
  return slot;
}

}  // namespace

RedirectDecision web_redirect_policy(const Url& next, const std::vector<Url>& requested) {
  if (next.host_kind == Url::HostKind::none || next.host.empty()) return RedirectDecision::stop;
  if (next.host_kind == Url::HostKind::domain && host_refused_by_name(next.host)) {
    return RedirectDecision::stop;
  }
  if (auto ip = next.host_ip(); ip && !is_public_ip(*ip)) return RedirectDecision::stop;
  if (requested.size() >= kMaxRequests) return RedirectDecision::stop;
  return RedirectDecision::follow;
}

WebClient::WebClient(WebClientOptions options) : options_(std::move(options)) {}

Deadline WebClient::deadline_from_now() const {
  return std::chrono::steady_clock::now() + options_.timeout;
}

Result<std::vector<IpAddress>> WebClient::resolve(const std::string& host, std::uint16_t port,
                                                  Deadline deadline,
                                                  const CancelToken& cancel) const {
  if (options_.resolver) return options_.resolver(host, port, deadline, cancel);
  return system_resolve(host, port, deadline, cancel);
}

std::variant<Destination, Refusal> WebClient::checked_destination(const Url& url, Deadline deadline,
                                                                  const CancelToken& cancel) const {
  if (url.host_kind == Url::HostKind::none) return Refusal{Refusal::Kind::not_public, {}};
  if (auto ip = url.host_ip()) {
    if (!is_public_ip(*ip)) return Refusal{Refusal::Kind::not_public, {}};
    return Destination{{*ip}};
  }
  if (host_refused_by_name(url.host)) return Refusal{Refusal::Kind::by_name, {}};
  auto found = resolve(url.host, url.port_or_default(), deadline, cancel);
  if (!found) return Refusal{Refusal::Kind::unresolved, found.error().render()};
  if (found->empty()) return Refusal{Refusal::Kind::not_public, {}};
  for (const IpAddress& ip : *found) {
    bool allowed = is_public_ip(ip) || (options_.loopback_names && is_loopback_ip(ip));
    if (!allowed) return Refusal{Refusal::Kind::not_public, {}};
  }
  return Destination{found.take()};
}

Result<Destination> WebClient::destination(const Url& url, Deadline deadline,
                                           const CancelToken& cancel) const {
  if (auto ip = url.host_ip()) return Destination{{*ip}};
  auto found = resolve(url.host, url.port_or_default(), deadline, cancel);
  if (!found) return Error::wrap("couldn't find " + url.host, found.error());
  if (found->empty()) return Error("couldn't find " + url.host + ": no address");
  return Destination{found.take()};
}

Result<WebResponse> WebClient::get(const Url& url, const Destination& first, Deadline deadline,
                                   const CancelToken& cancel) const {
  std::vector<Url> requested{url};
  Url current = url;
  Destination to = first;
  while (true) {
    auto hop = detail::transfer(options_, current, to, deadline, cancel);
    if (!hop) return hop.error();
    hop->response.requests = requested.size();
    if (!followed_status(hop->response.status) || !hop->location) return std::move(hop->response);
    auto next = parse_url(*hop->location, &current);
    if (!next || (next->scheme != "http" && next->scheme != "https") ||
        web_redirect_policy(*next, requested) == RedirectDecision::stop) {
      return std::move(hop->response);
    }
    auto checked = checked_destination(*next, deadline, cancel);
    if (cancel.cancelled()) return Error("the request was cancelled");
    if (std::holds_alternative<Refusal>(checked)) return std::move(hop->response);
    to = std::get<Destination>(std::move(checked));
    current = *next;
    requested.push_back(current);
  }
}

Result<WebResponse> WebClient::post(const Url& url, const Destination& to, const WebPost& request,
                                    Deadline deadline, const CancelToken& cancel) const {
  auto hop = detail::transfer(options_, url, to, deadline, cancel, &request);
  if (!hop) return hop.error();
  hop->response.requests = 1;
  return std::move(hop->response);
}

std::shared_ptr<const WebClient> web_client() {
  std::lock_guard hold(client_lock());
  auto& slot = client_slot();
  if (!slot) slot = std::make_shared<const WebClient>();
  return slot;
}

void set_web_client(std::shared_ptr<const WebClient> client) {
  std::lock_guard hold(client_lock());
  client_slot() = std::move(client);
}

}  // namespace vorlen::web
