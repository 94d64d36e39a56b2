// The connections of a local server that hold a place it must bound:
// accepted and still waiting for (or reading) a request's head, a reply
// the peer is slow to read, a stranger's socket waiting to sign in. Anyone
// who can reach the port can open such connections and leave them there,
// and each holds a descriptor of this process (and perhaps a reply's bytes),
// so a server keeps them in a line with a bound.
//
// Who gives way past the bound: the oldest connection of the peer that
// holds the most places. A peer is an address, every address of one IPv6
// /64 counting as one (a single host is commonly given a whole /64) and an
// IPv4-mapped IPv6 address as its IPv4. So one stranger's connections push
// out only its own for as long as it holds more places than anyone else,
// never the person's phone that reads slowly or waits for a pairing code,
// and never a newcomer: among peers with as many places, the connection
// that has waited longest goes. A connection joins at the end and leaves
// once it has done what kept it there (its request is read, its reply
// written, it has signed in), as each server decides.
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

// Whose a place is (see the top of this file).
struct Peer {
  std::uint64_t prefix = 0;  // IPv6: the first 64 bits; IPv4: 0
  std::uint64_t v4 = 0;      // IPv4: the address with bit 32 set; IPv6: 0

  static Peer ipv4(std::uint32_t address) {
    return Peer{0, (std::uint64_t{1} << 32) | address};
  }
  static Peer ipv6(const std::array<unsigned char, 16>& bytes) {
    std::uint64_t prefix = 0;
    for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | bytes[i];
    return Peer{prefix, 0};
  }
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
      return std::hash<std::uint64_t>()(p.prefix * 0x9e3779b97f4a7c15ULL ^ p.v4);
    }
  };
  using Line = std::map<std::uint64_t, Place>;

  // Under m_: the oldest place, among those entered no later than
  // `entered_by`, of the peer that holds the most places (of those that
  // have one that qualifies); end() when none qualifies. Past the bound
  // (every place qualifies) the peer with the most places is known, and
  // its oldest is usually near the front: the line is mostly its own.
  Line::iterator pick(Clock::time_point entered_by) {
    std::size_t most = most_;
    if (entered_by != Clock::time_point::max()) {
      most = 0;
      for (const auto& [ticket, place] : line_) {
        if (place.since <= entered_by) most = std::max(most, places_.at(place.peer));
      }
    }
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      if (it->second.since <= entered_by && places_.at(it->second.peer) == most) return it;
    }
    return line_.end();
  }

  // Under m_: one more place for `peer`.
  void count_in(const Peer& peer) {
    std::size_t& n = places_[peer];
    if (n > 0) --peers_holding_[n];
    ++n;
    if (peers_holding_.size() <= n) peers_holding_.resize(n + 1, 0);
    ++peers_holding_[n];
    most_ = std::max(most_, n);
  }

  // Under m_. A count moves by one, so when no peer holds `most_` any more,
  // the one that held it now holds one place less.
  void remove(Line::iterator it) {
    auto count = places_.find(it->second.peer);
    std::size_t& n = count->second;
    --peers_holding_[n];
    if (n == most_ && peers_holding_[n] == 0) --most_;
    if (--n == 0) {
      places_.erase(count);
    } else {
      ++peers_holding_[n];
    }
    line_.erase(it);
  }

  inline static std::atomic<std::uint64_t> last_ticket_{0};
  const std::size_t bound_;
  mutable std::mutex m_;
  Line line_;                                           // guarded by m_; by ticket, so oldest first
  std::unordered_map<Peer, std::size_t, PeerHash> places_;  // guarded by m_: each peer's places
  std::vector<std::size_t> peers_holding_;  // guarded by m_: how many peers hold n places, by n
  std::size_t most_ = 0;                    // guarded by m_: the most places one peer holds
};

// A bound that leaves room for the rest of the process: at most one
// `parts`-th of the descriptors it may have open (`limit`), and at least a
// few, so that a process started with a small limit keeps serving.
inline std::size_t within_descriptors(std::size_t bound, std::size_t limit, std::size_t parts) {
  return std::min(bound, std::max<std::size_t>(8, limit / parts));
}

}  // namespace vorlen::beast_server
