// Which user holds the other end of a TCP connection that comes from this
// computer.
//
// The kernel lists every TCP socket of this network namespace, whoever owns
// it, in /proc/net/tcp (IPv4) and /proc/net/tcp6 (IPv6): one line each with
// its own end, its far end and the user that made it. The socket of a peer
// on this computer appears there with the two ends swapped: its own end is
// the peer's address and port, its far end ours. That line's user is the
// peer's.
//
// The tables hold a line for every socket of the machine, and any process
// can fill them with sockets of its own, so the kernel is first asked for
// the one socket (its socket diagnostics, an exact lookup by the two ends);
// the tables are read only where it can't answer, and that reading stops
// after a bound; one reading answers every connection asked about at once. A kernel without TCP's
// diagnostics handler says "no such socket" to every lookup: the first such answer is checked once
// against a socket that surely exists, and such a kernel is left for the tables from then on. Only
// the socket asked for counts: the kernel's answer with other ends (a socket listening at the
// peer's address and port, when no connection has those ends) names no owner, nor does a socket no
// process holds (a closed connection's time-wait entry). A socket that is not found (closed
// meanwhile, in another network namespace, lines past the bound, an unreadable table) has no known
// owner. Blocking reads: call from the blocking pool.
//
// A lookup needs no descriptor of its own: the kernel is asked through one
// socket kept open for the process, and the kernel's tables are kept open
// and read again from their start. A process that has run out of
// descriptors (strangers' sockets took them all) therefore still knows its
// own user's connections. Should nothing be open yet and nothing openable,
// the lookup is tried again a few times within half a second before the
// socket counts as nobody's.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlen {

// One end of a TCP connection: the address as text ("127.0.0.1", "::1") and
// the port.
struct TcpEnd {
  std::string ip;
  std::uint16_t port = 0;
};

// Where the kernel's tables are and how much of each is read.
struct SocketTables {
  std::filesystem::path dir = "/proc/net";
  std::size_t max_bytes = 16u << 20;  // per table, about a hundred thousand sockets
  bool ask_kernel = true;             // false: the tables alone (tests of their reading)
  // The protocol the kernel's diagnostics are asked about. Tests name one
  // that has no handler to meet a kernel that can't answer for TCP.
  std::uint8_t protocol = IPPROTO_TCP;
};

// The user id that owns the peer's socket of the connection between `peer`
// and `own` (this program's end), looked up in the table of the peer's
// address family; none when no live socket with those ends is listed.
std::optional<std::uint32_t> tcp_peer_owner(const TcpEnd& peer, const TcpEnd& own,
                                            const SocketTables& tables = {});

// The two ends of a connection asked about: the peer's and this program's.
struct TcpEnds {
  TcpEnd peer;
  TcpEnd own;
};

// `tcp_peer_owner` of each of `asked`, in its order, with each table read
// at most once for all those the kernel can't tell: a crowd of connections
// waiting for their owners costs one reading of the tables, not one each.
std::vector<std::optional<std::uint32_t>> tcp_peer_owners(const std::vector<TcpEnds>& asked,
                                                          const SocketTables& tables = {});

// Who owns the peer's socket of a connection: `tcp_peer_owner`, or what a
// test puts in its place.
using PeerOwner =
    std::function<std::optional<std::uint32_t>(const TcpEnd& peer, const TcpEnd& own)>;

// What the kernel's socket diagnostics alone say of the peer's socket (one
// exact lookup by the two ends): no table is read and nothing waits, so a
// server's network thread may ask. Not `answered` when the kernel can't
// tell (no diagnostics handler for TCP, nothing to ask through): then
// `tcp_peer_owner` reads the tables, off those threads.
struct KernelOwner {
  bool answered = false;
  std::optional<std::uint32_t> uid;  // none: no live socket with those ends
};
KernelOwner tcp_peer_owner_from_kernel(const TcpEnd& peer, const TcpEnd& own);

// Opens what lookups keep (see the top of this file) while descriptors are
// still free: a server calls it as it starts. Lookups open it themselves
// otherwise, at the first.
void keep_socket_owner_ready();

// The user this program runs as (its effective user id, which its sockets
// are made with).
std::uint32_t this_user();

}  // namespace vorlen
