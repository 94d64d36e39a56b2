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
#include <optional>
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

// What follows a failed accept: none to stop (the acceptor was closed),
// zero to accept again at once (that one connection was lost: the peer
// reset it before it was taken), else the pause to wait first. Every error
// that is not known to belong to one connection pauses, so that no failure
// that repeats can spin the loop.
inline std::optional<std::chrono::milliseconds> after_failed_accept(
    const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::operation_aborted || ec == error::bad_descriptor) return std::nullopt;
  if (ec == error::connection_aborted || ec == error::interrupted || ec == error::try_again ||
      ec == error::would_block) {
    return std::chrono::milliseconds(0);
  }
  return kAcceptPause;
}

// Sends what is written at once, without waiting to fill a segment. A
// socket that refuses (closed meanwhile) is left as it is.
inline void no_delay(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

// Lets the oldest connection of the first of `lines` that has one go; false
// when all are empty.
inline bool let_one_go(const std::vector<std::shared_ptr<PendingLine>>& lines) {
  for (const auto& line : lines) {
    if (line && line->let_oldest_go()) return true;
  }
  return false;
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
    std::optional<std::chrono::milliseconds> pause = after_failed_accept(ec);
    if (!pause) return;  // stopping
    if (pause->count() == 0) return do_accept();
    // Out of descriptors: the stranger that has waited longest gives its
    // descriptor back for whoever comes next, who is taken at once; with
    // nobody to let go, the shortage lies elsewhere and may last.
    if (let_one_go(lines_)) {
      // After the closing that was just posted, not before it.
      return boost::asio::post(ioc_, [self = this->shared_from_this()] { self->do_accept(); });
    }
    pause_.expires_after(*pause);
    pause_.async_wait([self = this->shared_from_this()](boost::beast::error_code wait_ec) {
      if (!wait_ec) self->do_accept();
    });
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
