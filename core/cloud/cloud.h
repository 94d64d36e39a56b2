// The maker's cloud service as this computer meets it: joining it once for a
// credential (`ensure_joined`, awaited before every request that acts for
// this computer), the error of a request that got no reply, and registering
// with an invitation (which gives the phone tunnel its token) or leaving.
//
// The identity lives in [cloud] of settings.toml (`url`, `mac_id`, `secret`,
// `tunnel_token`) and is written only by `save_cloud_identity`. Joins are
// serialised by one process-wide lock, held across the single join request,
// so callers that find no secret at the same moment produce one join.
// Everything here blocks the calling thread (an operation's, or the
// background cycle's); no lock of the core state is held across a request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/http/http.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::cloud {

inline constexpr std::string_view kUnreachable = "couldn't reach the Dunmir service";
// Where `find_cloudflared` looks, and how a Linux machine gets the program.
inline constexpr std::string_view kCloudflaredMissing =
    "cloudflared is missing (Dunmir looks beside its own program, on PATH and in /usr/local/bin; "
    "install the cloudflared Debian package from its maker, or put its Linux release in "
    "/usr/local/bin)";

// "couldn't reach the Dunmir service: " and the HTTP client's description.
Error cloud_unreachable(const Error& client_error);

// The service's address with every trailing "/" removed, followed by `path`.
std::string service_url(std::string_view base, std::string_view path);

// "403 Forbidden"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_text(long status);

// A reply's body as JSON; null when it is not JSON.
Json reply_json(std::string_view body);
// A member of a reply that is a string; none when it is missing, of another
// type, or the reply is no object.
std::optional<std::string> reply_string(const Json& body, std::string_view key);
// The reply's member `error` when it is a string.
std::optional<std::string> reply_error(const Json& body);

// The most of a reply's body that is read: the service answers small JSON
// objects, and nothing larger is held.
inline constexpr std::size_t kMaxReply = 65'536;

struct ServiceReply {
  long status = 0;
  Json body;  // null when the body is not JSON or longer than `kMaxReply`
};
// Sends a request to the service through the core state's HTTP client and
// reads at most `max_reply` bytes of its reply; no reply at all is
// `cloud_unreachable` (with the client's error, and whether the request went
// out, as its cause).
Result<ServiceReply> send_to_service(CoreState& state, HttpRequest request,
                                     std::size_t max_reply = kMaxReply);

// This computer's secret at the service, joining it first when there is
// none. A join sends "{}" with no credential, saves the `mac_id` and `secret`
// the service hands out (and an empty `tunnel_token`) and puts them in the
// in-memory settings.
Result<std::string> ensure_joined(CoreState& state);

// Registers this computer with an invitation: the service answers the
// phone address, the identity and a tunnel token, which are stored before
// the tunnel starts. Answers {"public_url"}.
Result<Json> cloud_register(CoreState& state, std::string_view invite,
                            std::string_view computer_name);

// Gives the phone address up: the tunnel stops and the identity is emptied
// once the service agrees (or no longer knows this computer). Answers {}.
Result<Json> cloud_leave(CoreState& state);

}  // namespace vorlen::cloud
