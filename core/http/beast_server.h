// What the two local HTTP servers on Boost.Beast (the bridge and the MCP
// endpoint) do alike: the accept loop, whose a connection is as the lines
// count it, the path of a request target, and how a connection ends or
// goes on once a reply is written. Routing, limits, time-outs and the
// replies themselves stay with each server. The sign-in's loopback
// listener shares what the accept loop does after a failed accept, and
// whose a connection is.
//
// Everything here runs on the connection's strand and takes no lock, but
// for the line of connections that have not finished a request
// (pending_line.h), which every strand shares under its own lock, and the
// reader of the kernel's tables (`OwnerLookups`), likewise.
#pragma once

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/pending_line.h"
#include "core/platform/descriptors.h"
#include "core/platform/socket_owner.h"

namespace vorlen::beast_server {

// How long the accept loop waits after an accept that failed for want of
// descriptors (or memory), or for an error it has no cure for, before it
// tries again. Accepting again at once would fail again at once, and spin
// a core for as long as the cause lasts.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// How long the accept loop waits before it looks again whether a line it
// feeds is still crowded (pending_line.h): long enough not to spin while a
// reading of the kernel's tables is under way, short enough that the next
// connection is taken a moment after it is done.
inline constexpr std::chrono::milliseconds kCrowdedPause{20};

// How long a connection must have stood in a line before a failed accept
// may let it go: never one accepted a moment before, which has not yet had
// the time to send anything.
inline constexpr std::chrono::seconds kSettledInLine{2};

// Whether a failed accept says the process is short of descriptors or
// memory (accept(2) counts a want of buffers as one of memory).
inline bool short_of_room(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS: return true;
    default: return false;
  }
}

// Where an accept loop stands between a failed accept and the next one,
// or between an accepted connection and the next accept while a line it
// feeds is crowded.
//
// The kernel takes a free descriptor (and the new socket's memory) before
// it looks for a waiting connection, so an accept fails for want of them
// even when nobody waits, for instance right after it took the last free
// descriptor for a connection. A shortage therefore lets a connection go
// only while one waits in the listener's queue, only one that has stood in
// its line `kSettledInLine`, and at most one for each failed accept: the
// next accept comes once that connection is closed, and if it fails too,
// it waits `kAcceptPause` before anyone else is let go. With nobody to let
// go the shortage lies elsewhere and may last: it waits `kAcceptPause`.
// Any other error but those that cost only the one connection waits
// `kAcceptPause` and lets nobody go. No failure that repeats can spin the
// loop.
class AcceptRetry {
 public:
  template <class Executor>
  explicit AcceptRetry(Executor executor) : pause_(std::move(executor)) {}

  // After a failed accept on the listening socket `listener`, goes on with
  // `next` (the next accept), unless the acceptor was closed.
  // `let_one_go(settled, after)` lets one connection that has stood in its
  // line at least `settled` go and runs `after` once it is closed; false
  // when there is none.
  template <class LetOneGo, class Next>
  void after(const boost::system::error_code& ec, int listener, LetOneGo let_one_go, Next next) {
    namespace error = boost::asio::error;
    if (ec == error::operation_aborted || ec == error::bad_descriptor) return;  // closed
    // The peer reset it before it was taken, or a signal: it cost only that.
    if (ec == error::connection_aborted || ec == error::interrupted || ec == error::try_again ||
        ec == error::would_block) {
      return next();
    }
    const bool let_go_last = let_go_last_;
    let_go_last_ = false;
    if (short_of_room(ec) && !let_go_last && a_connection_waits(listener)) {
      auto then = [executor = pause_.get_executor(), next]() mutable {
        boost::asio::post(executor, std::move(next));
      };
      if (let_one_go(std::chrono::steady_clock::duration(kSettledInLine),
                     std::function<void()>(std::move(then)))) {
        let_go_last_ = true;
        return;
      }
    }
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([next = std::move(next)](boost::system::error_code wait_ec) mutable {
      if (!wait_ec) next();
    });
  }

  // After an accepted connection, goes on with `next` (the next accept) at
  // once, or, while `crowded()` (a line it feeds holds more than its hard
  // bound), once it no longer is, looking again every `kCrowdedPause`.
  // Meanwhile new connections wait in the kernel's listen queue, neither
  // taken nor closed. `cancel` ends the wait without `next`.
  template <class Crowded, class Next>
  void when_room(Crowded crowded, Next next) {
    if (!crowded()) return next();
    pause_.expires_after(kCrowdedPause);
    pause_.async_wait([this, crowded = std::move(crowded),
                       next = std::move(next)](boost::system::error_code wait_ec) mutable {
      if (!wait_ec) when_room(std::move(crowded), std::move(next));
    });
  }

  void cancel() { pause_.cancel(); }

 private:
  boost::asio::steady_timer pause_;  // between one accept and the next: one wait at a time
  bool let_go_last_ = false;         // the last failed accept let a connection go
};

// Whose a connection is, as the lines count places (see pending_line.h):
// its address and, on loopback, the user who owns the peer's socket
// (`owner`, none when not known).
inline Peer peer_of(const boost::asio::ip::address& a,
                    std::optional<std::uint32_t> owner = std::nullopt) {
  Peer p;
  if (a.is_v4()) {
    p = Peer::ipv4(a.to_v4().to_uint());
  } else if (const boost::asio::ip::address_v6 v6 = a.to_v6(); v6.is_v4_mapped()) {
    p = Peer::ipv4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint());
  } else {
    p = Peer::ipv6(v6.to_bytes());
  }
  if (owner && p.is_loopback()) p.owner = *owner;
  return p;
}

// Whether an address is this computer's loopback: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6 (as a listener on "::" sees an IPv4
// connection).
inline bool is_loopback(const boost::asio::ip::address& a) { return peer_of(a).is_loopback(); }

// The ends of an accepted connection: the peer's address, and both ends as
// the owner lookups take them (an IPv4-mapped end as the IPv4 one it is).
// A socket that has already gone has none.
struct Ends {
  boost::asio::ip::address address;
  TcpEnd peer;
  TcpEnd own;
};
inline std::optional<Ends> ends_of(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  const auto own = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  auto plain = [](const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
    }
    return a.to_string();
  };
  return Ends{peer.address(), TcpEnd{plain(peer.address()), peer.port()},
              TcpEnd{plain(own.address()), own.port()}};
}

// Who owns the peer's socket, as far as the kernel tells at once (one exact
// lookup, no table read, no wait): fit for a network thread. Not
// `answered` when it can't tell; then `OwnerLookups` reads the tables off
// the network threads. A test's `owner` answers at once.
struct OwnerNow {
  bool answered = false;
  std::optional<std::uint32_t> uid;
};
inline OwnerNow owner_now(const Ends& ends, const PeerOwner& owner = {}) {
  if (owner) return OwnerNow{true, owner(ends.peer, ends.own)};
  const KernelOwner k = tcp_peer_owner_from_kernel(ends.peer, ends.own);
  return OwnerNow{k.answered, k.uid};
}

// Who owns the peer's socket of one connection, from the kernel or else
// from its tables: blocking (it may read the tables and wait for a free
// descriptor), so never on a network thread.
inline std::optional<std::uint32_t> owner_from_tables(const Ends& ends,
                                                      const PeerOwner& owner = {}) {
  return owner ? owner(ends.peer, ends.own) : tcp_peer_owner(ends.peer, ends.own);
}

// Reads the owners of loopback peers' sockets that the kernel can't tell
// at once from its tables, on a thread of its own (never a network thread,
// nor a pool that serves requests). One reading of the tables answers every
// connection waiting at its start, and the next one every connection that
// came during it: a crowd of connections (a stranger opening them as fast
// as he can) costs one reading at a time, and a connection of the person's
// own is known after at most the reading under way and its own, however
// many wait with it.
//
// Thread-safe. Its thread is joined when it goes, before the io_context
// its answers are posted to: a server keeps it beside its other members
// that the io_context's handlers reach.
class OwnerLookups {
 public:
  // What is run, on the reader's thread, with the owner found (none: not
  // found).
  using Done = std::function<void(std::optional<std::uint32_t>)>;

  OwnerLookups() = default;
  OwnerLookups(const OwnerLookups&) = delete;
  OwnerLookups& operator=(const OwnerLookups&) = delete;
  // Every connection asked about is read before it goes (a bounded reading
  // or two): none is left without its answer by a reading never begun.
  ~OwnerLookups() { thread_.join(); }
  // `wanted` is asked as the reading begins: false (the connection has
  // gone meanwhile) leaves it out, and `done` is not run. `owner` stands
  // in for the tables in tests.
  void ask(const Ends& ends, const PeerOwner& owner, std::function<bool()> wanted, Done done) {
    std::lock_guard<std::mutex> l(m_);
    waiting_.push_back(Waiting{ends, owner, std::move(wanted), std::move(done)});
    if (reading_) return;
    reading_ = true;
    boost::asio::post(thread_, [this] { read_all(); });
  }

 private:
  struct Waiting {
    Ends ends;
    PeerOwner owner;
    std::function<bool()> wanted;
    Done done;
  };

  // On the reader's thread: readings until nobody waits.
  void read_all() {
    for (;;) {
      std::vector<Waiting> batch;
      {
        std::lock_guard<std::mutex> l(m_);
        if (waiting_.empty()) {
          reading_ = false;
          return;
        }
        batch.swap(waiting_);
      }
      std::vector<TcpEnds> asked;
      std::vector<Waiting*> of_tables;
      for (Waiting& w : batch) {
        if (w.wanted && !w.wanted()) continue;
        if (w.owner) {
          w.done(w.owner(w.ends.peer, w.ends.own));
          continue;
        }
        asked.push_back(TcpEnds{w.ends.peer, w.ends.own});
        of_tables.push_back(&w);
      }
      if (asked.empty()) continue;
      const auto owners = tcp_peer_owners(asked);
      for (std::size_t i = 0; i < of_tables.size(); ++i) of_tables[i]->done(owners[i]);
    }
  }

  std::mutex m_;
  std::vector<Waiting> waiting_;  // guarded by m_
  bool reading_ = false;          // guarded by m_: a reading is posted or under way
  boost::asio::thread_pool thread_{1};
};

// Finds whose a freshly accepted connection is and tells it, on its strand
// `strand`, through `session->sorted(peer, settled)`: at once, settled, for
// a peer elsewhere (no owner is asked: a peer on the network is its
// address) and for a loopback peer the kernel can tell about. Otherwise at
// once with the peer's address alone, its owner pending and not settled
// (it counts with the unknown owners of loopback meanwhile, and never gives
// way in a line), and again, settled, once `lookups` has read the tables,
// if the session still lives.
// (`ask_now` stands for `owner_now` in tests.)
template <class Session, class Executor>
void sort_connection(const std::shared_ptr<Session>& session, const std::optional<Ends>& ends,
                     OwnerLookups& lookups, Executor strand, const PeerOwner& owner = {},
                     OwnerNow (*ask_now)(const Ends&, const PeerOwner&) = owner_now) {
  if (!ends) return session->sorted(Peer{}, true);
  if (!is_loopback(ends->address)) return session->sorted(peer_of(ends->address), true);
  const OwnerNow now = ask_now(*ends, owner);
  if (now.answered) return session->sorted(peer_of(ends->address, now.uid), true);
  Peer pending = peer_of(ends->address);
  pending.owner_pending = true;
  session->sorted(pending, false);
  std::weak_ptr<Session> weak = session;
  lookups.ask(
      *ends, owner, [weak] { return !weak.expired(); },  // let go meanwhile: nothing to read
      [weak, address = ends->address, strand](std::optional<std::uint32_t> uid) {
        const Peer peer = peer_of(address, uid);
        boost::asio::post(strand, [weak, peer] {
          if (auto self = weak.lock()) self->sorted(peer, true);
        });
      });
}

// What a connection standing in a line gives it: when the line lets the
// connection go, its `give_way(ticket)` runs on its own strand, if it still
// lives, and then what waits for that.
template <class Session, class Executor>
PendingLine::GiveWay give_way_on(std::weak_ptr<Session> session, Executor strand) {
  return [session = std::move(session), strand](std::uint64_t ticket, std::function<void()> after) {
    auto self = session.lock();
    if (!self) {
      if (after) after();
      return;
    }
    boost::asio::post(strand, [self, ticket, after = std::move(after)] {
      self->give_way(ticket);
      if (after) after();
    });
  };
}

// Sends what is written at once, without waiting to fill a segment. A
// socket that refuses (closed meanwhile) is left as it is.
inline void no_delay(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

// Accepts connections on `acceptor`, each on a strand of its own, and starts
// `std::make_shared<Session>(socket, shared)->run()` for each. After a
// failed accept it goes on as `AcceptRetry` says; a shortage lets one
// connection of the first of `lines` that has one to let go (strangers'
// connections, which the server bounds) go, by the lines' rule. While one
// of `lines` is crowded it takes no new connection (see `when_room`).
// Stopping the io_context ends the loop, and so would closing the acceptor
// (operation_aborted).
//
// Every accepted socket sends at once (TCP_NODELAY): an answer is written
// whole, and holding its tail back until the peer acknowledges the head
// costs a round of the peer's delayed acknowledgement, some 40 ms.
template <class Session, class Shared>
class Listener : public std::enable_shared_from_this<Listener<Session, Shared>> {
 public:
  Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor, Shared shared,
           std::vector<std::shared_ptr<PendingLine>> lines = {})
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        shared_(std::move(shared)),
        lines_(std::move(lines)),
        retry_(ioc.get_executor()) {}
  void run() { do_accept(); }

 private:
  void do_accept() {
    acceptor_.async_accept(
        boost::asio::make_strand(ioc_),
        boost::beast::bind_front_handler(&Listener::on_accept, this->shared_from_this()));
  }
  void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
    if (!ec) {
      no_delay(socket);
      std::make_shared<Session>(std::move(socket), shared_)->run();
      return retry_.when_room(
          [this] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [](const auto& line) { return line && line->crowded(); });
          },
          [self = this->shared_from_this()] { self->do_accept(); });
    }
    retry_.after(
        ec, acceptor_.native_handle(),
        [this](PendingLine::Clock::duration settled, std::function<void()> after) {
          for (const auto& line : lines_) {
            if (line && line->let_one_go(settled, after)) return true;
          }
          return false;
        },
        [self = this->shared_from_this()] { self->do_accept(); });
  }

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Shared shared_;
  std::vector<std::shared_ptr<PendingLine>> lines_;
  AcceptRetry retry_;  // used only between one accept and the next
};

// Drops a connection that a line let go: reset at once (no lingering with
// bytes the peer never read, no wait in TIME_WAIT), so that its descriptor
// and its buffers are free for the next one.
inline void drop(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// The path of a request target: what comes before any "?" or "#".
inline std::string_view target_path(boost::beast::string_view target) {
  std::string_view t(target.data(), target.size());
  return t.substr(0, t.find_first_of("?#"));
}

// Ends the connection politely: no more is sent, what the peer still sends
// is left unread. Used on a read that failed (end of stream, the idle
// time-out, a malformed request) and after the last reply.
inline void end_connection(boost::beast::tcp_stream& stream) {
  boost::beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

// After a reply has been written: true when the session should read the next
// request; false when the write failed or the reply closed the connection
// (which is then ended).
inline bool read_next_after_write(boost::beast::tcp_stream& stream, bool keep_alive,
                                  boost::beast::error_code ec) {
  if (ec) return false;
  if (!keep_alive) {
    end_connection(stream);
    return false;
  }
  return true;
}

}  // namespace vorlen::beast_server
