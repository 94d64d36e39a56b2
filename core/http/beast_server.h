// What the two local HTTP servers on Boost.Beast (the bridge and the MCP
// endpoint) do alike: the accept loop, the path of a request target, and how
// a connection ends or goes on once a reply is written. Routing, limits,
// time-outs and the replies themselves stay with each server. The sign-in's
// loopback listener shares what the accept loop does after a failed accept.
//
// Everything here runs on the connection's strand and takes no lock, but
// for the line of connections that have not finished a request
// (pending_line.h), which every strand shares under its own lock.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/pending_line.h"
#include "core/platform/descriptors.h"

namespace vorlen::beast_server {

// How long the accept loop waits after an accept that failed for want of
// descriptors (or memory), or for an error it has no cure for, before it
// tries again. Accepting again at once would fail again at once, and spin
// a core for as long as the cause lasts.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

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
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

// Where an accept loop stands between a failed accept and the next one.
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

  void cancel() { pause_.cancel(); }

 private:
  boost::asio::steady_timer pause_;
  bool let_go_last_ = false;  // the last failed accept let a connection go
};

// Whose a connection is, as the lines count places (see pending_line.h).
inline Peer peer_of(const boost::asio::ip::address& a) {
  if (a.is_v4()) return Peer::ipv4(a.to_v4().to_uint());
  const boost::asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return Peer::ipv4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint());
  }
  return Peer::ipv6(v6.to_bytes());
}

// The peer of an accepted socket; one that has already gone counts as the
// unspecified address.
inline Peer peer_of(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? Peer{} : peer_of(ep.address());
}

// What a connection standing in a line gives it: when the line lets the
// connection go, its `give_way(ticket)` runs on its own strand, if it still
// lives, and then what waits for that.
template <class Session, class Executor>
PendingLine::GiveWay give_way_on(std::weak_ptr<Session> session, Executor strand) {
  return [session = std::move(session), strand](std::uint64_t ticket,
                                                std::function<void()> after) {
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
// connections, which the server bounds) go, by the lines' rule. Closing
// the acceptor (operation_aborted) ends the loop.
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
      return do_accept();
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
  AcceptRetry retry_;  // used only between an accept's failure and the next accept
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
