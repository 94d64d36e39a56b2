// Whether a request comes from this computer's own browser.
//
// Local requests are trusted: a local WebSocket is signed in at once, skips
// the phone policy, and only local requests get /widget.json. A proxy or
// tunnel on this computer also connects from a loopback address, so any
// forwarding header makes a request not local; Host must name this computer
// too, so a page elsewhere cannot borrow a browser's loopback access (DNS
// rebinding). A browser names the page that opened a request in Origin: only
// this bridge's own pages count, so a page that another local program serves
// on another port is a stranger like any other (cross-site sockets).
//
// Loopback is shared by every account of the computer: a program or browser
// of another user reaches 127.0.0.1 as well. So the last test asks whose the
// peer's socket is (`peer_is_this_user`); only the user this program runs as
// counts as local, and everyone else pairs like a phone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/bridge/http_types.h"
#include "core/platform/socket_owner.h"

namespace vorlen::bridge {

// The nine headers a relay adds; any of them, even empty, makes a request
// not local.
inline constexpr std::string_view kForwardingHeaders[] = {
    "x-forwarded-for",
    "x-forwarded-host",
    "x-forwarded-proto",
    "x-real-ip",
    "forwarded",
    "cf-connecting-ip",
    "cf-ray",
    "tailscale-user-login",
    "tailscale-user-name",
};

// After a leading "http://" then "https://" is removed, the host part (before
// the first ":", or inside "[...]") is exactly "localhost", "127.0.0.1" or
// "::1"; case-sensitive.
bool is_local_host(std::string_view value);

// Whether an Origin header names a page of this bridge: "http://", one of
// the three loopback names ("[::1]" bracketed) and ":<port>" of the bridge's
// own port (left out only when that port is 80), exactly as browsers write it.
bool is_own_origin(std::string_view origin, std::uint16_t port);

// `peer_ip` is the peer's address as text ("127.0.0.1", "::1"). Loopback
// means 127.0.0.0/8 or exactly ::1 (an IPv4-mapped ::ffff:127.0.0.1 is not).
// A request without Origin (the desktop's own programs, command-line tools)
// is local; one with an Origin is local only when `is_own_origin` accepts it,
// so an unreadable or foreign Origin, another port's included, is not.
bool is_local_client(std::string_view peer_ip, const Headers& headers, std::uint16_t port);

// Who owns the peer's socket of a connection (`tcp_peer_owner` unless a test
// puts another in place).
using PeerOwner =
    std::function<std::optional<std::uint32_t>(const TcpEnd& peer, const TcpEnd& own)>;

// The last test of a request that `is_local_client` accepts: the peer's
// socket belongs to the user this program runs as. A socket whose owner is
// not found is a stranger's. Reads the kernel's socket table: blocking.
bool peer_is_this_user(const TcpEnd& peer, const TcpEnd& own, const PeerOwner& owner = {});

}  // namespace vorlen::bridge
