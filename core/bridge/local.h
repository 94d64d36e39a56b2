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
// peer's socket is (`PeerOwner`); only the user this program runs as
// counts as local, and everyone else pairs like a phone.
//
// The tunnel client, the way in from outside, runs as this user and
// connects from loopback too, for every caller it relays: it names each in
// its Cf-Connecting-IP header. The bridge's lines count a relayed request
// as that caller's (`request_peer`), so that a stranger on the internet
// takes only his own places there, never the phone's. The header is
// believed only where it can only come from: a connection from this
// computer's loopback whose socket is this user's. Anyone else who sends it
// (a peer on the network, another local user) stays the address he
// connects from; and a request carrying it is never local, whoever sent it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/http_types.h"
#include "core/http/pending_line.h"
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
// puts another in place). The bridge asks it once per loopback connection,
// as it is accepted (see `beast_server::sort_connection`): whose the
// connection is decides where it stands in the lines, and only the user
// this program runs as can be local. A socket whose owner is not found is
// a stranger's. An IPv4 connection to a bridge on "::" shows its ends in
// their IPv4-mapped form; they are looked up as the IPv4 ends they are.
using PeerOwner = vorlen::PeerOwner;

// The header in which the tunnel client names the caller it relays.
inline constexpr std::string_view kRelayedCallerHeader = "cf-connecting-ip";
// The longest text of one address the header may hold: an IPv6 address
// written in full with an IPv4 tail.
inline constexpr std::size_t kMaxCallerText = 45;

// The caller the tunnel's header names: the header given once, its value
// (blanks around it aside) one IPv4 or IPv6 address and nothing else (no
// list, port, zone or name). None when the header is absent, repeated or
// anything else: such a request stays its connection's, which is as much
// as a relay that names nobody readable can claim.
std::optional<boost::asio::ip::address> relayed_caller(const Headers& headers);

// Whether the request may be a relayed one, to be settled by the owner of
// the peer's socket (`request_peer`): it names a caller and comes from this
// computer's loopback (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6,
// as a bridge on "::" sees an IPv4 connection).
bool may_be_relayed(const boost::asio::ip::address& peer, const Headers& headers);

// Whose places the request holds in the bridge's lines: the caller named by
// the tunnel's header when `may_be_relayed` and the peer's socket is this
// user's (`owner`, none when not found); the connection's peer, with its
// owner on loopback, otherwise.
beast_server::Peer request_peer(const boost::asio::ip::address& peer, const Headers& headers,
                                std::optional<std::uint32_t> owner);

// Where a stranger's wrong pairing codes and passcodes count together
// (`phone::WrongCodeLog`): the widest network the lines count its places
// in (an IPv4 /24, an IPv6 /48), and on loopback, one network for the whole
// computer, the user who owns the peer's socket. So a page of another site
// in the person's browser, another user of this computer or a caller
// through the tunnel (`peer` as `request_peer` names it) pauses only its
// own source.
std::string wrong_code_source(const beast_server::Peer& peer);

}  // namespace vorlen::bridge
