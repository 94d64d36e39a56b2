// What the two local HTTP servers on Boost.Beast (the bridge and the MCP
// endpoint) do alike: the accept loop, the path of a request target, and how
// a connection ends or goes on once a reply is written. Routing, limits,
// time-outs and the replies themselves stay with each server. The sign-in's
// loopback listener shares the accept loop's pause after a failed accept.
//
// Everything here runs on the connection's strand and takes no lock, but
// for the line of connections that have not finished a request
// (pending_line.h), which every strand shares under its own lock.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/pending_line.h"

namespace vorlen::beast_server {

// How long the accept loop waits after an accept that failed for want of
// descriptors (or memory) before it tries again. Accepting again at once
// would fail again at once, and spin a core for as long as the shortage
// lasts.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// After a failed accept, goes on with `next` (the next accept), unless the
// acceptor was closed. An error that cost only that connection (the peer
// reset it before it was taken) goes on at once. Any other, above all a
// want of descriptors, first asks `let_one_go` to close the oldest of the
// server's unfinished connections, and goes on once that closing has run;
// with nobody to let go, the shortage lies elsewhere and may last, so it
// goes on after `kAcceptPause` on `pause`. No failure that repeats can spin
// the loop.
template <class LetOneGo, class Next>
void accept_again(const boost::system::error_code& ec, LetOneGo let_one_go,
                  boost::asio::steady_timer& pause, Next next) {
  namespace error = boost::asio::error;
  if (ec == error::operation_aborted || ec == error::bad_descriptor) return;  // closed
  if (ec == error::connection_aborted || ec == error::interrupted || ec == error::try_again ||
      ec == error::would_block) {
    return next();
  }
  // The closing was posted just now: the next accept comes after it.
  if (let_one_go()) return boost::asio::post(pause.get_executor(), std::move(next));
  pause.expires_after(kAcceptPause);
  pause.async_wait([next = std::move(next)](boost::system::error_code wait_ec) mutable {
    if (!wait_ec) next();
  });
}

// What a connection standing in a line gives it: when the line lets the
// connection go, its `give_way(ticket)` runs on its own strand, if it still
// lives.
template <class Session, class Executor>
PendingLine::GiveWay give_way_on(std::weak_ptr<Session> session, Executor strand) {
  return [session = std::move(session), strand](std::uint64_t ticket) {
    auto self = session.lock();
    if (!self) return;
    boost::asio::post(strand, [self, ticket] { self->give_way(ticket); });
  };
}

// Sends what is written at once, without waiting to fill a segment. A
// socket that refuses (closed meanwhile) is left as it is.
inline void no_delay(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

// Accepts connections on `acceptor`, each on a strand of its own, and starts
// `std::make_shared<Session>(socket, shared)->run()` for each. A failed
// accept costs only that connection. One for want of descriptors lets the
// oldest connection of the first of `lines` that has one go (strangers'
// connections, which the server bounds) and accepts again; when none has
// one, it waits `kAcceptPause` first. Closing the acceptor
// (operation_aborted) ends the loop.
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
        pause_(ioc) {}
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
    accept_again(
        ec,
        [this] {
          for (const auto& line : lines_) {
            if (line && line->let_oldest_go()) return true;
          }
          return false;
        },
        pause_, [self = this->shared_from_this()] { self->do_accept(); });
  }

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Shared shared_;
  std::vector<std::shared_ptr<PendingLine>> lines_;
  boost::asio::steady_timer pause_;  // used only between an accept's failure and the next accept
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
