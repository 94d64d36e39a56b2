// Whether a request comes from this computer's own browser.
//
// Local requests are trusted: a local WebSocket is signed in at once, skips
// the phone policy, and only local requests get /widget.json. A proxy or
// tunnel on this computer also connects from a loopback address, so any
// forwarding header makes a request not local; Host (and Origin, when it is
// readable) must name this computer too, so a page elsewhere cannot borrow a
// browser's loopback access (DNS rebinding, cross-site sockets).
#pragma once

#include <string_view>

#include "core/bridge/http_types.h"

namespace vorlen::bridge {

// The nine headers a relay adds; any of them, even empty, makes a request
// not local.
inline constexpr std::string_view kForwardingHeaders[] = {
    "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto",    "x-real-ip",
    "forwarded",       "cf-connecting-ip", "cf-ray", "tailscale-user-login", "tailscale-user-name",
};

// After a leading "http://" then "https://" is removed, the host part (before
// the first ":", or inside "[...]") is exactly "localhost", "127.0.0.1" or
// "::1"; case-sensitive.
bool is_local_host(std::string_view value);

// `peer_ip` is the peer's address as text ("127.0.0.1", "::1"). Loopback
// means 127.0.0.0/8 or exactly ::1 (an IPv4-mapped ::ffff:127.0.0.1 is not).
bool is_local_client(std::string_view peer_ip, const Headers& headers);

}  // namespace vorlen::bridge
