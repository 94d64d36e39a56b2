// The connections of a local server that have not yet finished a request:
// accepted, and still waiting for (or reading) a request's head. Anyone who
// can reach the port can open such a connection and leave it there, and each
// one holds a descriptor of this process, so a server keeps them in one line
// with a bound. A connection joins at the end; past the bound the one that
// has waited longest gives way, so a new client is always read however many
// strangers hold connections open. A connection leaves the line once its
// request is read (or it has signed in, as each server decides).
//
// Thread-safe: connections of any strand enter and leave. The line calls a
// connection's `give_way` outside its lock; the connection posts its own
// closing to its strand, and a ticket that is no longer its own (it finished
// meanwhile) is ignored there. Tickets are unique across every line of the
// process, so a connection that moves from one line to another never takes
// a late `give_way` of the first for its place in the second.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlen::beast_server {

class PendingLine {
 public:
  // Called with the ticket the connection entered under.
  using GiveWay = std::function<void(std::uint64_t ticket)>;

  explicit PendingLine(std::size_t bound) : bound_(bound < 1 ? 1 : bound) {}
  PendingLine(const PendingLine&) = delete;
  PendingLine& operator=(const PendingLine&) = delete;

  // Puts a connection at the end of the line and gives its ticket (never 0).
  // The oldest give way until the line is within its bound again.
  std::uint64_t enter(GiveWay give_way) {
    std::vector<std::pair<std::uint64_t, GiveWay>> out;
    std::uint64_t ticket;
    {
      std::lock_guard<std::mutex> l(m_);
      ticket = ++last_ticket_;
      line_.emplace(ticket, std::move(give_way));
      while (line_.size() > bound_) {
        auto oldest = line_.begin();
        out.emplace_back(oldest->first, std::move(oldest->second));
        line_.erase(oldest);
      }
    }
    for (auto& [t, f] : out) f(t);
    return ticket;
  }

  // The connection has finished its request (or ended); 0 is no ticket.
  void leave(std::uint64_t ticket) {
    if (ticket == 0) return;
    std::lock_guard<std::mutex> l(m_);
    line_.erase(ticket);
  }

  // The oldest gives way, for instance because an accept found no descriptor
  // free; false when the line is empty.
  bool let_oldest_go() {
    std::pair<std::uint64_t, GiveWay> out;
    {
      std::lock_guard<std::mutex> l(m_);
      if (line_.empty()) return false;
      auto oldest = line_.begin();
      out = {oldest->first, std::move(oldest->second)};
      line_.erase(oldest);
    }
    out.second(out.first);
    return true;
  }

 private:
  inline static std::atomic<std::uint64_t> last_ticket_{0};
  const std::size_t bound_;
  mutable std::mutex m_;
  std::map<std::uint64_t, GiveWay> line_;  // guarded by m_; by ticket, so oldest first
};

// A bound that leaves room for the rest of the process: at most one
// `parts`-th of the descriptors it may have open (`limit`), and at least a
// few, so that a process started with a small limit keeps serving.
inline std::size_t within_descriptors(std::size_t bound, std::size_t limit, std::size_t parts) {
  return std::min(bound, std::max<std::size_t>(8, limit / parts));
}

}  // namespace vorlen::beast_server
