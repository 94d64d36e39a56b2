// The web client of the agents' web tools: GET requests that stay on the
// public internet.
//
// One client serves the whole process (`web_client`), built on first use.
// Every request goes only to addresses that were checked: a host's name is
// looked up once through the resolver seam, every address it gave must be
// public, and the connection is pinned to exactly those addresses (no
// second lookup, and a connection to any other address is refused as it
// opens). Redirects are followed by hand, at most five, each hop judged by
// `web_redirect_policy` and its host's addresses checked the same way; a
// refused hop is not followed and its redirect response is the answer. The
// body is read up to a byte limit; the whole exchange, lookups and
// redirects included, has one time limit and ends at once on cancellation.
// Proxies are not used: they would connect on our behalf to addresses
// nobody checked.
//
// Failures (no response: connection, TLS, time-out, cancellation) are
// errors; every HTTP status is a response.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/web/address.h"
#include "core/web/resolve.h"
#include "core/web/url.h"

namespace vorlen::web {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.0 Safari/605.1.15 Dunmir/0.1";
// The whole exchange: lookups, connections, every redirect and the body.
inline constexpr std::chrono::milliseconds kWebTimeout{20'000};
// Addresses requested in one exchange, the first included: 5 redirects.
inline constexpr std::size_t kMaxRequests = 6;
// The most of one body that is read (after content decoding); the rest is
// left unread. Far more than the text the tools keep.
inline constexpr std::size_t kMaxBodyBytes = 8u << 20;

enum class RedirectDecision { follow, stop };

// Whether a redirect to `next` may be followed, from the host text alone:
// stop when it has no host, when its name is refused (`host_refused_by_name`),
// when its IP literal is not public, or when `requested` (the addresses
// requested so far, the first included) already holds `kMaxRequests`.
RedirectDecision web_redirect_policy(const Url& next, const std::vector<Url>& requested);

struct WebClientOptions {
  Resolver resolver;  // empty: `system_resolve`
  // Tests only: a host NAME may resolve to a loopback address (a loopback
  // fake standing in for a public site). IP literals are judged as always.
  bool loopback_names = false;
  std::optional<std::filesystem::path> ca_file;  // none: the system's store
  std::chrono::milliseconds timeout = kWebTimeout;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

// The addresses one request may connect to.
struct Destination {
  std::vector<IpAddress> addresses;
};

// Why a destination is refused.
struct Refusal {
  enum class Kind { by_name, not_public, unresolved };
  Kind kind = Kind::not_public;
  std::string reason;  // the resolver's description, for `unresolved`
};

// A POST: its headers in order (the user agent is added) and its body.
struct WebPost {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct WebResponse {
  long status = 0;
  // The final response's content-type when it holds only visible ASCII and
  // tabs; empty otherwise or when absent.
  std::string content_type;
  std::string body;          // raw bytes
  bool body_cut = false;     // the body was longer than the byte limit
  Url url;                   // the address that gave this response
  std::size_t requests = 0;  // addresses requested, redirects included
};

class WebClient {
 public:
  explicit WebClient(WebClientOptions options = {});

  const WebClientOptions& options() const { return options_; }
  // The deadline of an exchange that starts now.
  Deadline deadline_from_now() const;

  // The checked addresses of the url's host: refused by name, unresolved,
  // without any address, or with any address that is not public.
  std::variant<Destination, Refusal> checked_destination(const Url& url, Deadline deadline,
                                                         const CancelToken& cancel) const;
  // The addresses of the url's host without the public check (the search
  // endpoint, which the human configures); a failed lookup is an error.
  Result<Destination> destination(const Url& url, Deadline deadline,
                                  const CancelToken& cancel) const;

  // GET `url` at `first` with the user agent; redirects as described above.
  Result<WebResponse> get(const Url& url, const Destination& first, Deadline deadline,
                          const CancelToken& cancel) const;
  // POST to `url` at `to`. A redirect is the answer, never followed: the
  // body was meant for this address alone.
  Result<WebResponse> post(const Url& url, const Destination& to, const WebPost& request,
                           Deadline deadline, const CancelToken& cancel) const;

 private:
  Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t port,
                                         Deadline deadline, const CancelToken& cancel) const;
  WebClientOptions options_;
};

// The process-wide client, built on the first call (exactly once even when
// several calls race).
std::shared_ptr<const WebClient> web_client();
// Tests: puts `client` in the process-wide client's place; null restores a
// client with the default options.
void set_web_client(std::shared_ptr<const WebClient> client);

}  // namespace vorlen::web
