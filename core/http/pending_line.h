// The connections of a local server that hold a place it must bound:
// accepted and still waiting for (or reading) a request's head, a reply
// the peer is slow to read, a stranger's socket waiting to sign in. Anyone
// who can reach the port can open such connections and leave them there,
// and each holds a descriptor of this process (and perhaps a reply's bytes),
// so a server keeps them in a line with a bound.
//
// Who gives way past the bound: the holder of the most places, step by
// step from the widest networks to the address. An IPv6 address counts in
// its /48, then its /56, then its /64, then alone; an IPv4 address in its
// /24, then alone (an IPv4-mapped IPv6 address counts as its IPv4). First
// the widest network holding the most places, then within it the narrower
// one holding the most there, and so on to the address holding the most
// places in its /64 (or /24), whose oldest place goes. Among holders of as
// many places, the one with the oldest place. A host is commonly given a
// whole /64, a home line a /56 and a server a /48, and may take any
// address in them; so one stranger with any number of addresses or
// networks inside one /48, /56 or IPv4 /24 counts as one against everyone
// outside it, and within it, its own networks give way before a phone's
// beside it: the stranger's hold more places. The last step keeps a
// stranger in the phone's own /64 (every device of a home network is
// there), from one address or from the few a machine takes (IPv6 privacy
// addresses), from pushing out the phone: the stranger's addresses hold
// more places than the phone's. So one stranger's connections push out
// only its own for as long as they hold more places than anyone else's,
// never the person's phone that reads slowly or waits for a pairing code,
// and never a newcomer: among as many places, the connection that has
// waited longest goes.
//
// Loopback is one network: every process of this computer, whichever its
// user, may connect from any address of 127.0.0.0/8 (or ::1, or 127.0.0.0/8
// mapped into IPv6), so another user spread over its /24s counts as one
// against a phone elsewhere. Inside it, the processes of each user count
// apart (the owner of the peer's socket, which the server asks the kernel;
// unknown owners count together), then each address: so that user pushes
// out only his own, never the person's own processes (the tunnel client
// waiting for its next caller, a coding agent calling its endpoint, a
// browser coming back from a sign-in) while they hold fewer places.
//
// What the rule can't tell from the phone: a stranger spread over
// unrelated networks, each holding as few places as the phone; one spread
// inside the phone's own /48, /56, /64 or /24 (many /56s of its /48, many
// /64s of its /56, many addresses of its /64 or /24), each holding as few;
// and one behind the phone's own address (a carrier's NAT). Such a
// stranger ties with the phone, and among equals the oldest goes.
//
// Where the kernel can't tell the owner of a loopback peer's socket at
// once, it is read from its tables, and a crowd of connections opened in a
// moment all wait for that reading together: the person's own among them
// (a page, the tunnel client, a coding agent) can't be told from a
// stranger's meanwhile. Such places count by the rule like any other
// (under loopback, with the owners not known), but when the rule chooses
// one of them, nobody goes. Nor does anyone when, while some place's owner
// is being read, a step of the rule chose among holders of as many places:
// the places being read may be a tied holder's, and would break the tie
// against it once read. So a stranger relayed by the tunnel, whose newest
// connections wait under loopback while its older ones count as its
// callers beside the phone, as few there as the phone's, never makes the
// phone go, the oldest among equals: read, they count with their callers,
// which then hold more. A connection counted anew moves in one step, so no
// choice sees it counted nowhere. Either way the line holds more than its
// bound until the reading under way has settled them (each enters again as
// whose it is), and then those past the bound go by the rule. A reading is
// bounded, so that lasts a moment, and the person's own, known as theirs,
// are pushed out only where they would be on any kernel.
//
// A stranger opening without pause keeps some place waiting for a reading
// at every moment, so a line has a hard bound, twice its bound. Past it
// still nobody goes while the rule can't choose (the person's own may be
// among the places being read, and a stranger must never push it out):
// the line is `crowded`, and its listener takes no new connection until it
// is not. Those that come meanwhile wait in the kernel's listen queue,
// neither taken nor closed; the reading under way settles the places
// already in, those past the bound go by the rule, and the listener takes
// the next. So a line holds at most its hard bound and the connections
// accepted before the listener saw it past it (each enters its line a
// moment after it is accepted); and the person's page, already in, waits
// at most until the reading under way settles it, or, still in the queue,
// until the listener has taken those queued ahead of it, a line's worth at
// each reading.
//
// Why the rule waits rather than count a relayed connection as its caller
// before its owner is known: the header is believed only from this user's
// sockets and anyone on this computer may send it, so counted that early,
// another user naming the phone's own address would push the phone out.
// And reading the tables sooner can't keep up with a stranger who opens
// faster than any reading.
//
// A connection joins at the end and leaves once it has done what kept it
// there (its request is read, its reply written, it has signed in), as
// each server decides.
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
// its IPv4-mapped IPv6 form, and on loopback the user who owns the peer's
// socket.
struct Peer {
  // No owner: not on loopback, not asked yet, or not found. (uid_t)-1 is
  // nobody's id.
  static constexpr std::uint32_t kNoOwner = 0xffffffffu;

  std::uint64_t high = 0;  // the first 64 bits (IPv4: 0)
  std::uint64_t low = 0;   // the last 64 bits (IPv4: 0000:ffff and the address)
  std::uint32_t owner = kNoOwner;
  // On loopback, while the owner is still being read from the kernel's
  // tables (see the top of this file): when the rule chooses such a place,
  // or chooses on a tie while such a place is in the line, nobody goes.
  bool owner_pending = false;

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
  // 127.0.0.0/8 (mapped or not) or ::1.
  bool is_loopback() const {
    return (is_ipv4() && ((low >> 24) & 0xff) == 127) || (high == 0 && low == 1);
  }
  // Its first `bits` bits (of the 128), the rest 0, with no owner: an IPv4
  // address's /24 is its /120.
  Peer prefix(unsigned bits) const {
    if (bits >= 128) return Peer{high, low};
    if (bits >= 64) return Peer{high, bits == 64 ? 0 : low & (~std::uint64_t{0} << (128 - bits))};
    return Peer{bits == 0 ? 0 : high & (~std::uint64_t{0} << (64 - bits)), 0};
  }
  bool operator==(const Peer&) const = default;
};

// One holder a place counts in: a network (the first `bits` bits of its
// addresses), on loopback the processes of one user (`by_owner`: the
// network's, with `prefix.owner` theirs), or an address (128 bits, with its
// owner on loopback).
struct Network {
  Peer prefix;
  unsigned bits = 128;
  bool by_owner = false;
  bool operator==(const Network&) const = default;
};

// What a place counts in, widest first, ending with its address.
struct Networks {
  static constexpr std::size_t kMost = 4;
  std::array<Network, kMost> at{};
  std::size_t size = 0;
  const Network& operator[](std::size_t i) const { return at[i]; }
};

// The one grouping of places into networks (see the top of this file).
inline Networks networks_of(const Peer& peer) {
  Networks out;
  auto add = [&out](const Peer& prefix, unsigned bits, bool by_owner) {
    out.at[out.size++] = Network{prefix, bits, by_owner};
  };
  if (peer.is_loopback()) {
    const Peer all = Peer::ipv4(0x7f000000).prefix(104);  // 127.0.0.0/8; ::1 counts in it
    Peer theirs = all;
    theirs.owner = peer.owner;
    Peer address = peer;
    address.owner_pending = false;
    add(all, 104, false);
    add(theirs, 104, true);
    add(address, 128, false);
    return out;
  }
  static constexpr std::array<unsigned, 4> kIpv6Steps{48, 56, 64, 128};
  static constexpr std::array<unsigned, 2> kIpv4Steps{120, 128};
  // Off loopback no owner is asked: a peer on the network is its address.
  if (peer.is_ipv4()) {
    for (unsigned bits : kIpv4Steps) add(peer.prefix(bits), bits, false);
  } else {
    for (unsigned bits : kIpv6Steps) add(peer.prefix(bits), bits, false);
  }
  return out;
}

class PendingLine {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the ticket the connection entered under, and what to run
  // once it has been let go (empty when nothing waits for that).
  using GiveWay = std::function<void(std::uint64_t ticket, std::function<void()> after)>;

  // How many times its bound a line holds before it is `crowded` (see the
  // top of this file).
  static constexpr std::size_t kHardBoundTimes = 2;

  explicit PendingLine(std::size_t bound)
      : bound_(bound < 1 ? 1 : bound),
        hard_bound_(bound_ > SIZE_MAX / kHardBoundTimes ? SIZE_MAX : kHardBoundTimes * bound_) {}
  PendingLine(const PendingLine&) = delete;
  PendingLine& operator=(const PendingLine&) = delete;

  // Puts a connection of `peer` at the end of the line and gives its ticket
  // (never 0); the place held under `instead` (0: none), the same
  // connection's as it was counted before, leaves in the same step, so
  // that no choice is made while it is counted nowhere. Past the bound,
  // connections give way by the line's rule until it is within its bound
  // again, or until the rule can't choose for places whose owners are
  // being read (see the top of this file), however many it then holds:
  // past its hard bound it is `crowded`, and its listener stops taking
  // connections. The newcomer never gives way.
  std::uint64_t enter(Peer peer, GiveWay give_way, std::uint64_t instead = 0) {
    std::vector<std::pair<std::uint64_t, GiveWay>> out;
    std::uint64_t ticket;
    {
      std::lock_guard<std::mutex> l(m_);
      if (instead != 0) {
        if (auto it = line_.find(instead); it != line_.end()) remove(it);
      }
      ticket = ++last_ticket_;
      count_in(line_.emplace(ticket, Place{peer, Clock::now(), std::move(give_way)}).first->second);
      while (line_.size() > bound_) {
        const Choice c = pick(Clock::time_point::max());
        if (!c.sure) break;
        out.emplace_back(c.place->first, std::move(c.place->second.give_way));
        remove(c.place);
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

  // Whether the line holds more than its hard bound: places whose owners
  // are being read keep the rule from choosing, and its listener takes no
  // new connection until the reading under way has settled them and those
  // past the bound have gone (see the top of this file).
  bool crowded() const {
    std::lock_guard<std::mutex> l(m_);
    return line_.size() > hard_bound_;
  }

  // Lets one connection that has stood in line at least `settled` go, by
  // the line's rule, for instance because an accept found no descriptor
  // free; `after` runs once it has been let go. False (and `after` is not
  // run) when no connection has stood that long.
  bool let_one_go(Clock::duration settled, std::function<void()> after) {
    std::pair<std::uint64_t, GiveWay> out;
    {
      std::lock_guard<std::mutex> l(m_);
      const Choice c = pick(Clock::now() - settled);
      if (c.place == line_.end() || !c.sure) return false;
      out = {c.place->first, std::move(c.place->second.give_way)};
      remove(c.place);
    }
    out.second(out.first, std::move(after));
    return true;
  }

 private:
  // How many holders (the widest networks, or the narrower holders inside
  // one) hold n places, by n, and the most one holds. A holder's count moves
  // by one, so when nobody holds `most` any more, the one that held it holds
  // one less.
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
  // A network or an address, as long as it holds a place.
  struct Holder {
    std::size_t places = 0;
    Tally within;  // the places of the holders one step narrower inside it
  };
  struct HolderHash {
    std::size_t operator()(const Network& k) const {
      return std::hash<std::uint64_t>()(
          ((k.prefix.high * 0x9e3779b97f4a7c15ULL ^ k.prefix.low) * 0xff51afd7ed558ccdULL ^
           k.prefix.owner) +
          (k.bits << 1) + (k.by_owner ? 1 : 0));
    }
  };
  using Holders = std::unordered_map<Network, Holder, HolderHash>;
  static constexpr std::size_t kMostSteps = Networks::kMost;

  struct Place {
    Peer peer;
    Clock::time_point since;
    GiveWay give_way;
    // Its holders, widest first (`steps` of them, the last its address's);
    // an unordered map's elements stay where they are, and each lives as
    // long as one of its places.
    std::array<Holder*, kMostSteps> holders{};
    std::size_t steps = 0;
  };
  using Line = std::map<std::uint64_t, Place>;

  // What the rule chose: a place, and whether it may go now. Not `sure`
  // when it is a place whose owner is being read, or when, while some
  // place's owner is being read, a step chose among holders of as many
  // places: those places may be a tied holder's (see the top of this
  // file).
  struct Choice {
    Line::iterator place;
    bool sure = true;
  };

  // Under m_: by the line's rule, the place that goes among those entered
  // no later than `entered_by`; end() when none qualifies. Step by step,
  // the holder of the most places inside the one chosen a step wider, and
  // of those the one with the oldest place: every place of the chosen
  // holder lies at or after its oldest, so one walk from the front serves
  // every step. Past the bound (every place qualifies) the counts are
  // known, and the place is usually near the front: the line is mostly the
  // stranger's.
  Choice pick(Clock::time_point entered_by) {
    const bool all = entered_by == Clock::time_point::max();
    auto qualifies = [&](const Place& p) { return all || p.since <= entered_by; };
    auto at = line_.begin();
    const Holder* chosen = nullptr;  // a step wider; none before the first
    bool tied = false;               // some step chose among holders of as many
    for (std::size_t step = 0;; ++step) {
      auto inside = [&](const Place& p) {
        return qualifies(p) && (step == 0 || p.holders[step - 1] == chosen);
      };
      std::size_t most = 0;
      if (all) {
        const Tally& t = chosen == nullptr ? widest_ : chosen->within;
        most = t.most;
        tied = tied || (most > 0 && t.holding[most] > 1);
      } else {
        const Holder* first = nullptr;  // a holder of `most` of them
        bool step_tied = false;
        for (auto it = at; it != line_.end(); ++it) {
          if (!inside(it->second)) continue;
          const Holder* h = it->second.holders[step];
          if (h->places > most) {
            most = h->places;
            first = h;
            step_tied = false;
          } else if (h->places == most && h != first) {
            step_tied = true;
          }
        }
        tied = tied || step_tied;
      }
      while (at != line_.end() &&
             !(inside(at->second) && at->second.holders[step]->places == most)) {
        ++at;
      }
      if (at == line_.end()) return Choice{at, false};
      // At its address, the oldest place goes. (The places inside one
      // holder count in as many steps: all on loopback, all IPv4 or all
      // IPv6.)
      if (step + 1 == at->second.steps) {
        return Choice{at, !at->second.peer.owner_pending && !(tied && pending_ > 0)};
      }
      chosen = at->second.holders[step];
    }
  }

  // Under m_: counts the place that just entered.
  void count_in(Place& place) {
    if (place.peer.owner_pending) ++pending_;
    const Networks in = networks_of(place.peer);
    place.steps = in.size;
    Tally* above = &widest_;
    for (std::size_t i = 0; i < place.steps; ++i) {
      Holder& h = holders_[in[i]];
      above->up(++h.places);
      place.holders[i] = &h;
      above = &h.within;
    }
  }

  // Under m_.
  void remove(Line::iterator it) {
    Place& place = it->second;
    if (place.peer.owner_pending) --pending_;
    Tally* above = &widest_;
    for (std::size_t i = 0; i < place.steps; ++i) {
      Holder* h = place.holders[i];
      above->down(h->places--);
      above = &h->within;
    }
    const Networks in = networks_of(place.peer);
    for (std::size_t i = 0; i < place.steps; ++i) {
      if (place.holders[i]->places == 0) holders_.erase(in[i]);
    }
    line_.erase(it);
  }

  inline static std::atomic<std::uint64_t> last_ticket_{0};
  const std::size_t bound_;
  const std::size_t hard_bound_;
  mutable std::mutex m_;
  Line line_;  // guarded by m_; by ticket, so oldest first
  // Guarded by m_: every network and address that holds a place, and how
  // many of the widest networks hold how many.
  Holders holders_;
  Tally widest_;
  std::size_t pending_ = 0;  // guarded by m_: places whose owner is being read
};

// A bound that leaves room for the rest of the process: at most one
// `parts`-th of the descriptors it may have open (`limit`), and at least a
// few, so that a process started with a small limit keeps serving.
inline std::size_t within_descriptors(std::size_t bound, std::size_t limit, std::size_t parts) {
  return std::min(bound, std::max<std::size_t>(8, limit / parts));
}

}  // namespace vorlen::beast_server
