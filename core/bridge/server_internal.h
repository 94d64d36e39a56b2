// The bridge's server types on Boost.Beast; internal to core/bridge.
//
//   Listener     accepts connections, one HttpSession each
//   HttpSession  reads requests on its strand and routes them; a WebSocket
//                upgrade hands the stream to a WsSession
//   WsSession    one WebSocket connection: sign-in, the frame loop, the
//                writer with its bounded queue, the keep-alive, and the
//                event forwarder's thread
//   Outbox       the sending handle every task of a connection shares
//
// Lifetimes by shared_from_this: a session lives while one of its
// operations is pending. Blocking work goes to `Shared::pool`, whose tasks
// post their results back to the session's strand.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/cancel.h"
#include "core/bridge/bridge.h"
#include "core/bridge/http_types.h"
#include "core/bridge/phone_ops.h"
#include "core/db/devices.h"
#include "core/http/beast_server.h"
#include "core/phone/signin.h"

namespace vorlen::bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class WsSession;

// The connections' event forwarders. Each blocks on the event broadcast, so
// it has a thread of its own, and it holds its connection's outbox, whose
// strand belongs to the server's io_context: the bridge's stop cancels them
// all and waits until the last has let go of everything it held, before the
// io_context goes.
class ForwarderThreads {
 public:
  // The forwarders' tokens descend from this one.
  CancelToken token() const { return stopping_.child(); }

  // Runs `body` on a thread of its own, counted until `body` and all it
  // holds are gone.
  template <class F>
  void start(F body) {
    {
      std::lock_guard<std::mutex> l(m_);
      ++running_;
    }
    try {
      std::thread([this, body = std::move(body)]() mutable {
        {
          F run = std::move(body);
          run();
        }
        std::lock_guard<std::mutex> l(m_);
        --running_;
        cv_.notify_all();
      }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> l(m_);
      --running_;
      cv_.notify_all();
      throw;
    }
  }

  // Cancels every forwarder and waits for their threads to end.
  void stop_and_wait() {
    stopping_.cancel();
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return running_ == 0; });
  }

 private:
  CancelToken stopping_;
  std::mutex m_;
  std::condition_variable cv_;
  int running_ = 0;
};

// What the routes, connections and frame tasks share (one per start).
struct Shared {
  std::optional<std::string> passcode;
  UiSource ui;
  std::shared_ptr<CoreState> core;
  std::shared_ptr<phone::WrongCodeLog> wrong_codes;
  BridgeOptions options;
  net::thread_pool* pool = nullptr;  // blocking work
  // The owners of loopback peers' sockets the kernel can't tell at once.
  beast_server::OwnerLookups* owner_lookups = nullptr;
  std::uint16_t port = 0;  // the bound port, which this bridge's own pages name
  // The connections that have not finished a request, those whose reply is
  // being written, and the strangers' WebSockets waiting for their sign-in
  // frame: lines with one rule for who gives way (see pending_line.h).
  std::shared_ptr<beast_server::PendingLine> unfinished;
  std::shared_ptr<beast_server::PendingLine> writing;
  std::shared_ptr<beast_server::PendingLine> waiting;
  ForwarderThreads forwarders;
};

// The outgoing queue's sending side. `push` may be called from any thread; it
// counts what waits to be written and closes the connection when the peer
// has fallen further behind than the limits allow.
class Outbox {
 public:
  Outbox(std::weak_ptr<WsSession> session, net::any_io_executor strand, std::size_t max_bytes,
         std::size_t max_frames)
      : session_(std::move(session)),
        strand_(std::move(strand)),
        max_bytes_(max_bytes),
        max_frames_(max_frames) {}

  bool push(Frame frame);
  void close() { open_.store(false); }
  // Takes no more frames, and ends the connection once what it took before
  // has been written (the answer that removed its own device among them).
  void cut();
  bool open() const { return open_.load(); }
  // The writer has sent (or dropped) a frame of `n` bytes.
  void sent(std::size_t n) {
    bytes_.fetch_sub(n);
    frames_.fetch_sub(1);
  }
  FrameSink sink(const std::shared_ptr<Outbox>& self) {
    return [self](Frame f) { return self->push(std::move(f)); };
  }

 private:
  std::weak_ptr<WsSession> session_;
  net::any_io_executor strand_;
  const std::size_t max_bytes_;
  const std::size_t max_frames_;
  std::atomic<bool> open_{true};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> frames_{0};
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // `peer`: whose places the connection holds in the lines (the caller
  // the tunnel named, or the connection's peer).
  WsSession(beast::tcp_stream stream, std::shared_ptr<Shared> shared, bool local,
            beast_server::Peer peer);
  ~WsSession();
  void run(http::request<http::string_body> req);

  // On the strand: a frame from the outbox.
  void enqueue(Frame frame);
  // On the strand: the peer fell too far behind.
  void overflow();
  // On the strand: the connection's device is no longer paired; it ends
  // once what was queued before is written.
  void cut_unpaired();
  // On the strand: a stranger that still has not signed in has waited as
  // long as it may.
  void give_up_waiting();
  // On the strand: the strangers' waiting line let this connection go.
  void give_way(std::uint64_t ticket);

 private:
  void on_accept(beast::error_code ec);
  // A stranger's wait for its sign-in frame: bounded in time and in number.
  void start_waiting();
  void enter_waiting_line();
  void stop_waiting();
  void send_first(std::string frame, void (WsSession::*next)(beast::error_code, std::size_t));
  void after_required(beast::error_code ec, std::size_t);
  void on_first(beast::error_code ec, std::size_t);
  void decided(phone::SignIn s);
  void after_denied(beast::error_code ec, std::size_t);
  // On the strand: a refused connection has not closed in time.
  void cut_refused();
  // The accepted frame, with the connection taking events before it goes.
  void send_accepted(std::string frame);
  void after_accepted(beast::error_code ec, std::size_t);
  // The outbox and the event forwarder; events wait in the queue until
  // `start_machinery` starts the writer.
  void subscribe();
  void start_machinery();
  void do_read();
  void on_read(beast::error_code ec, std::size_t);
  void do_write();
  void write_piece(const Frame& f);
  void on_write(beast::error_code ec, std::size_t);
  // Ends the writer for good: the queue closes and what waits is dropped.
  void stop_writer();
  // Closes the socket of a device no longer paired, its queue written.
  void close_unpaired();
  void schedule_ping();
  bool push_keep_alive();
  // On the strand, after a read that left a message unfinished.
  void ping_while_receiving();
  void end();

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Shared> shared_;
  const bool local_;
  beast::flat_buffer buffer_;
  std::string first_frame_;  // the one frame written before the writer starts
  bool awaiting_first_ = false;
  std::optional<db::Device> device_;
  std::shared_ptr<Outbox> outbox_;
  std::deque<Frame> queue_;
  // Keep-alives waiting for the next gap, ahead of the queue.
  std::deque<Frame> keep_alives_;
  // What the write under way is: a keep-alive, a whole message, or a piece
  // of the queue's front message ending at `piece_to_`.
  enum class Writing { keep_alive, message, piece };
  Writing written_ = Writing::message;
  // The queue's front message in pieces: how much of it has gone, which of
  // its pieces goes next, and the line before the piece being written.
  std::size_t piece_at_ = 0;
  std::size_t piece_to_ = 0;
  std::uint64_t piece_index_ = 0;
  std::string piece_head_;
  std::uint64_t pieced_ = 0;   // messages sent in pieces so far
  bool joins_pieces_ = false;  // the page asked for pieces once: its events go so too
  bool writing_ = false;
  bool writer_stopped_ = false;
  bool ended_ = false;
  bool unpaired_ = false;  // the device was removed: end once the queue is written
  const beast_server::Peer peer_;     // whose place it holds in the waiting line
  std::uint64_t waiting_ticket_ = 0;  // in the strangers' waiting line; 0: not waiting
  net::steady_timer timer_;  // the wait for a sign-in, the refusal delay, then the keep-alive
  std::uint64_t pings_ = 0;
  // While a message is arriving in pieces: when the last ping (or its first
  // piece) was; none between messages.
  std::optional<std::chrono::steady_clock::time_point> receiving_pinged_;
  CancelToken forwarder_cancel_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared);
  ~HttpSession();
  void run();

 private:
  void do_read();
  // The head is read: whose request it is decides whose place it holds
  // while its body comes and its reply is written.
  void on_header(beast::error_code ec, std::size_t);
  void read_body();
  void on_read(beast::error_code ec, std::size_t);
  // On the strand: the connection stands in `line` (and in no other) until
  // it leaves or the line lets it go (`give_way`), which resets it.
  void stand_in(beast_server::PendingLine& line);
  void leave_line();

 public:
  void give_way(std::uint64_t ticket);
  // On the strand: whose the connection is, as the lines count it (see
  // `beast_server::sort_connection`); `settled` once its owner is known.
  void sorted(beast_server::Peer peer, bool settled);

 private:
  // Goes on with `then(mine)`, mine when the peer's socket is this user's:
  // at once once that is known, else as soon as it is (`owner_wait_` keeps
  // the session alive meanwhile, for at most the time a request has).
  void decide_mine(std::function<void(bool mine)> then);
  void on_owner_wait(beast::error_code ec);
  // The owner is known (or no longer waited for): what waits goes on.
  void settle();
  // Decides whether the request in `req_` is local (the header tests, then
  // the owner of the peer's socket) and goes on with `then` on the strand.
  void decide_local(void (HttpSession::*then)(bool local));
  // The request whose head is read may be relayed by the tunnel client: on
  // the strand once the peer's owner is known.
  void relayed();
  // The owner of the peer's socket, on loopback; none elsewhere, when not
  // found or not yet known.
  std::optional<std::uint32_t> owner() const {
    if (connection_peer_.owner == beast_server::Peer::kNoOwner) return std::nullopt;
    return connection_peer_.owner;
  }
  void upgrade(bool local);
  void widget(bool local);
  // Answers a request whose body is past `kMaxRequestBody`, and closes.
  void refuse_body();
  void reply(HttpReply r);
  void on_write(bool keep_alive, beast::error_code ec, std::size_t);

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  // Runs while something waits for the peer's owner (`awaiting_owner_`).
  net::steady_timer owner_wait_;
  beast_server::PendingLine* line_ = nullptr;  // the line it stands in; none while it works
  std::uint64_t ticket_ = 0;                   // its place there
  std::optional<beast_server::Ends> ends_;     // none: the socket had gone when accepted
  net::ip::address peer_address_;
  beast_server::Peer connection_peer_;  // the connection's peer, as the lines count it
  beast_server::Peer holder_;           // whose places the current request holds in the lines
  bool owner_known_ = false;            // `connection_peer_` is settled
  // The head names a relayed caller, believed once the owner is known.
  bool relay_waits_ = false;
  // What waits for the peer's owner to be known.
  std::vector<std::function<void(bool mine)>> awaiting_owner_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::shared_ptr<http::response<http::string_body>> res_;
};

using Listener = beast_server::Listener<HttpSession, std::shared_ptr<Shared>>;

// The request's headers as plain pairs.
Headers plain_headers(const http::request<http::string_body>& req);

}  // namespace vorlen::bridge
