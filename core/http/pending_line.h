// The connections of a local server that hold a place it must bound:
// accepted and still waiting for (or reading) a request's head, a reply
// the peer is slow to read, a stranger's socket waiting to sign in. Anyone
// who can reach the port can open such connections and leave them there,
// and each holds a descriptor of this process (and perhaps a reply's bytes),
// so a server keeps them in a line with a bound.
//
// Who gives way past the bound, in two steps. First the network that holds
// the most places: an IPv4 address is a network of its own (an
// IPv4-mapped IPv6 address counts as its IPv4), and every address of one
// IPv6 /64 is one network, since a single host is commonly given a whole
// /64 and may take any address in it. Then, within that network, the
// oldest place of the address that holds the most places there. Every
// device of a home network has its address in that network's one /64, so
// the second step keeps a stranger there, from one address or from the
// few a machine takes (IPv6 privacy addresses), from pushing out a phone
// beside it: the stranger's addresses hold more places than the phone's.
// A stranger with thousands of addresses in a /64 still counts as one
// network against everyone outside it. So one stranger's connections push
// out only its own for as long as it holds more places than anyone else,
// never the person's phone that reads slowly or waits for a pairing code,
// and never a newcomer: among as many places, the connection that has
// waited longest goes. A connection joins at the end and leaves once it
// has done what kept it there (its request is read, its reply written, it
// has signed in), as each server decides.
//
// Thread-safe: connections of any strand enter and leave. The line calls a
// connection's `give_way` outside its lock; the connection posts its own
// closing to its strand, and a ticket that is no longer its own (it moved
// on meanwhile) is ignored there. Tickets are unique across every line of
// the process, so a connection that moves from one line to another never
// takes a late `give_way` of the first for its place in the second.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlen::beast_server {

// Whose a place is (see the top of this file): an address, IPv4 kept as
// its IPv4-mapped IPv6 form.
struct Peer {
  std::uint64_t high = 0;  // the first 64 bits (IPv4: 0)
  std::uint64_t low = 0;   // the last 64 bits (IPv4: 0000:ffff and the address)

  static Peer ipv4(std::uint32_t address) {
    return Peer{0, (std::uint64_t{0xffff} << 32) | address};
  }
  static Peer ipv6(const std::array<unsigned char, 16>& bytes) {
    Peer p;
    for (int i = 0; i < 8; ++i) p.high = (p.high << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) p.low = (p.low << 8) | bytes[i];
    return p;
  }
  bool is_ipv4() const { return high == 0 && (low >> 32) == 0xffff; }
  // The network whose places it counts among first: an IPv4 address its
  // own, an IPv6 address its /64.
  Peer network() const { return is_ipv4() ? *this : Peer{high, 0}; }
  bool operator==(const Peer&) const = default;
};

class PendingLine {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the ticket the connection entered under, and what to run
  // once it has been let go (empty when nothing waits for that).
  using GiveWay = std::function<void(std::uint64_t ticket, std::function<void()> after)>;

  explicit PendingLine(std::size_t bound) : bound_(bound < 1 ? 1 : bound) {}
  PendingLine(const PendingLine&) = delete;
  PendingLine& operator=(const PendingLine&) = delete;

  // Puts a connection of `peer` at the end of the line and gives its ticket
  // (never 0). Past the bound, connections give way by the line's rule
  // until it is within its bound again; the newcomer never does.
  std::uint64_t enter(Peer peer, GiveWay give_way) {
    std::vector<std::pair<std::uint64_t, GiveWay>> out;
    std::uint64_t ticket;
    {
      std::lock_guard<std::mutex> l(m_);
      ticket = ++last_ticket_;
      line_.emplace(ticket, Place{peer, Clock::now(), std::move(give_way)});
      count_in(peer);
      while (line_.size() > bound_) {
        auto it = pick(Clock::time_point::max());
        out.emplace_back(it->first, std::move(it->second.give_way));
        remove(it);
      }
    }
    for (auto& [t, f] : out) f(t, {});
    return ticket;
  }

  // The connection has done what kept it in line (or ended); 0 is no
  // ticket.
  void leave(std::uint64_t ticket) {
    if (ticket == 0) return;
    std::lock_guard<std::mutex> l(m_);
    auto it = line_.find(ticket);
    if (it != line_.end()) remove(it);
  }

  // Lets one connection that has stood in line at least `settled` go, by
  // the line's rule, for instance because an accept found no descriptor
  // free; `after` runs once it has been let go. False (and `after` is not
  // run) when no connection has stood that long.
  bool let_one_go(Clock::duration settled, std::function<void()> after) {
    std::pair<std::uint64_t, GiveWay> out;
    {
      std::lock_guard<std::mutex> l(m_);
      auto it = pick(Clock::now() - settled);
      if (it == line_.end()) return false;
      out = {it->first, std::move(it->second.give_way)};
      remove(it);
    }
    out.second(out.first, std::move(after));
    return true;
  }

 private:
  struct Place {
    Peer peer;
    Clock::time_point since;
    GiveWay give_way;
  };
  struct PeerHash {
    std::size_t operator()(const Peer& p) const {
      return std::hash<std::uint64_t>()(p.high * 0x9e3779b97f4a7c15ULL ^ p.low);
    }
  };
  using Line = std::map<std::uint64_t, Place>;

  // How many holders (networks, or the addresses of one network) hold n
  // places, by n, and the most one holds. A holder's count moves by one, so
  // when nobody holds `most` any more, the one that held it holds one less.
  struct Tally {
    std::vector<std::size_t> holding;
    std::size_t most = 0;
    // A holder went from n - 1 places to n.
    void up(std::size_t n) {
      if (holding.size() <= n) holding.resize(n + 1, 0);
      if (n > 1) --holding[n - 1];
      ++holding[n];
      most = std::max(most, n);
    }
    // A holder went from n places to n - 1.
    void down(std::size_t n) {
      --holding[n];
      if (n == most && holding[n] == 0) --most;
      if (n > 1) ++holding[n - 1];
    }
  };
  struct Network {
    std::size_t places = 0;
    Tally addresses;  // its addresses' places
  };

  // Under m_: by the line's rule, the place that goes among those entered
  // no later than `entered_by`; end() when none qualifies. Past the bound
  // (every place qualifies) the counts are known, and the place is usually
  // near the front: the line is mostly the stranger's.
  Line::iterator pick(Clock::time_point entered_by) {
    const bool all = entered_by == Clock::time_point::max();
    auto qualifies = [&](const Place& p) { return all || p.since <= entered_by; };
    std::size_t most = networks_tally_.most;
    if (!all) {
      most = 0;
      for (const auto& [ticket, place] : line_) {
        if (qualifies(place)) most = std::max(most, networks_.at(place.peer.network()).places);
      }
    }
    // The network: of those holding the most, the one with the oldest place.
    auto first = line_.begin();
    while (first != line_.end() && !(qualifies(first->second) &&
                                     networks_.at(first->second.peer.network()).places == most)) {
      ++first;
    }
    if (first == line_.end()) return first;
    const Peer network = first->second.peer.network();
    // Within it, the address holding the most places.
    std::size_t heaviest = networks_.at(network).addresses.most;
    if (!all) {
      heaviest = 0;
      for (auto it = first; it != line_.end(); ++it) {
        if (qualifies(it->second) && it->second.peer.network() == network) {
          heaviest = std::max(heaviest, addresses_.at(it->second.peer));
        }
      }
    }
    for (auto it = first; it != line_.end(); ++it) {
      if (qualifies(it->second) && it->second.peer.network() == network &&
          addresses_.at(it->second.peer) == heaviest) {
        return it;
      }
    }
    return line_.end();  // not reached: the heaviest address has a place
  }

  // Under m_: one more place for `peer`.
  void count_in(const Peer& peer) {
    const std::size_t at_address = ++addresses_[peer];
    Network& network = networks_[peer.network()];
    network.addresses.up(at_address);
    networks_tally_.up(++network.places);
  }

  // Under m_.
  void remove(Line::iterator it) {
    const Peer& peer = it->second.peer;
    auto address = addresses_.find(peer);
    auto network = networks_.find(peer.network());
    network->second.addresses.down(address->second);
    networks_tally_.down(network->second.places);
    if (--address->second == 0) addresses_.erase(address);
    if (--network->second.places == 0) networks_.erase(network);
    line_.erase(it);
  }

  inline static std::atomic<std::uint64_t> last_ticket_{0};
  const std::size_t bound_;
  mutable std::mutex m_;
  Line line_;  // guarded by m_; by ticket, so oldest first
  // Guarded by m_: each address's places, each network's, and how many
  // networks hold how many.
  std::unordered_map<Peer, std::size_t, PeerHash> addresses_;
  std::unordered_map<Peer, Network, PeerHash> networks_;
  Tally networks_tally_;
};

// A bound that leaves room for the rest of the process: at most one
// `parts`-th of the descriptors it may have open (`limit`), and at least a
// few, so that a process started with a small limit keeps serving.
inline std::size_t within_descriptors(std::size_t bound, std::size_t limit, std::size_t parts) {
  return std::min(bound, std::max<std::size_t>(8, limit / parts));
}

}  // namespace vorlen::beast_server
