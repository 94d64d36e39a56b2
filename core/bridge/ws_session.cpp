// One WebSocket connection of the bridge.
//
// States: accepting → (local) accepted frame sent → running
//                   → (other) required frame sent → awaiting the first
//                     message (bounded: see `start_waiting`) → deciding
//                     (on the pool) → accepted frame
//                     sent → running, or → one-second wait → refused frame
//                     sent → closing → ended (a refused stranger stands in
//                     the waiting line again from the decision to its end,
//                     and has `refused_close` for its refusal and close).
// Until `start_machinery` the session writes its one frame itself; from
// then on only the writer (`do_write`) writes, taking frames from the queue
// the outbox fills (from before the accepted frame goes: `send_accepted`).
// For a page that joins pieces, a large message goes in pieces (pieces.h)
// with keep-alives free to go between them. Everything below runs on the
// connection's strand except the forwarder's thread and the frame tasks on
// the pool, which reach the socket only through the outbox.
#include <algorithm>
#include <array>
#include <vector>

#include "core/bridge/connection_tasks.h"
#include "core/bridge/local.h"
#include "core/bridge/pieces.h"
#include "core/bridge/server_internal.h"
#include "core/state/state.h"

namespace vorlen::bridge {

bool Outbox::push(Frame frame) {
  if (!open_.load()) return false;
  auto session = session_.lock();
  if (!session) {
    open_.store(false);
    return false;
  }
  std::size_t n = frame.size();
  std::size_t bytes = bytes_.fetch_add(n) + n;
  std::size_t frames = frames_.fetch_add(1) + 1;
  if (bytes > max_bytes_ || frames > max_frames_) {
    // The peer stopped reading: close it instead of holding ever more.
    open_.store(false);
    sent(n);
    net::post(strand_, [session] { session->overflow(); });
    return false;
  }
  net::post(strand_, [session, f = std::move(frame)]() mutable { session->enqueue(std::move(f)); });
  return true;
}

void Outbox::cut() {
  open_.store(false);
  if (auto session = session_.lock()) net::post(strand_, [session] { session->cut_unpaired(); });
}

WsSession::WsSession(beast::tcp_stream stream, std::shared_ptr<Shared> shared, bool local,
                     beast_server::Peer peer)
    : ws_(std::move(stream)),
      shared_(std::move(shared)),
      local_(local),
      peer_(peer),
      timer_(ws_.get_executor()),
      forwarder_cancel_(shared_->forwarders.token()) {}

WsSession::~WsSession() {
  shared_->waiting->leave(waiting_ticket_);
  forwarder_cancel_.cancel();
}

void WsSession::run(http::request<http::string_body> req) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Each message goes as one frame, its header and payload in one gathered
  // write: split into 4 KiB frames, every piece after the first would wait
  // for the peer's acknowledgement of the one before.
  ws_.auto_fragment(false);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "Dunmir"); }));
  // A stranger's first message is a sign-in frame; the connection's own
  // limit applies once it has signed in (`start_machinery`).
  ws_.read_message_max(local_ ? kLocalMessageMax : kSignInMessageMax);
  // A ping before the sign-in ends the connection like any other message
  // that is not text.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (awaiting_first_ && kind == websocket::frame_type::ping) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
  });
  ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
}

void WsSession::on_accept(beast::error_code ec) {
  if (ec) return;
  if (local_) return send_accepted(phone::local_accepted_frame());
  start_waiting();
  send_first(phone::required_frame(shared_->passcode.has_value()), &WsSession::after_required);
}

// A pairing screen keeps its socket open while the person types the code, so
// a stranger may wait for its first frame, but only as long as a code lives,
// and only so many at once, in the strangers' waiting line: past its bound
// the oldest socket of whoever holds the most places there goes, so one
// stranger's sockets never push out the phone's.
void WsSession::start_waiting() {
  enter_waiting_line();
  timer_.expires_after(shared_->options.stranger_wait);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->give_up_waiting();
  });
}

void WsSession::enter_waiting_line() {
  waiting_ticket_ = shared_->waiting->enter(
      peer_, beast_server::give_way_on(weak_from_this(), ws_.get_executor()));
}

void WsSession::stop_waiting() {
  if (waiting_ticket_ == 0) return;
  shared_->waiting->leave(waiting_ticket_);
  waiting_ticket_ = 0;
  timer_.cancel();
}

void WsSession::give_up_waiting() {
  if (waiting_ticket_ == 0) return;  // it has sent its frame meanwhile
  stop_waiting();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// Let go by the waiting line: as when its time is up, but reset at once.
void WsSession::give_way(std::uint64_t ticket) {
  if (ticket != waiting_ticket_) return;  // it has sent its frame meanwhile
  stop_waiting();
  beast_server::drop(beast::get_lowest_layer(ws_).socket());
}

void WsSession::send_first(std::string frame,
                           void (WsSession::*next)(beast::error_code, std::size_t)) {
  first_frame_ = std::move(frame);
  ws_.text(true);
  ws_.async_write(net::buffer(first_frame_), beast::bind_front_handler(next, shared_from_this()));
}

void WsSession::after_required(beast::error_code ec, std::size_t) {
  if (ec) return end();
  awaiting_first_ = true;
  ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_first, shared_from_this()));
}

void WsSession::on_first(beast::error_code ec, std::size_t) {
  awaiting_first_ = false;
  stop_waiting();
  if (ec || !ws_.got_text()) {
    // Closed, failed, or not a text message: end without an answer.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    return end();
  }
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_ = beast::flat_buffer();
  net::post(*shared_->pool, [self = shared_from_this(), text = std::move(text)] {
    phone::SignIn s = phone::sign_in(*self->shared_->core, self->shared_->passcode,
                                     *self->shared_->wrong_codes, text,
                                     wrong_code_source(self->peer_));
    net::post(self->ws_.get_executor(),
              [self, s = std::move(s)]() mutable { self->decided(std::move(s)); });
  });
}

void WsSession::decided(phone::SignIn s) {
  if (s.accepted) {
    device_ = s.device;
    return send_accepted(phone::accepted_frame(s));
  }
  // A refused socket is a stranger's until it ends: it holds its place in
  // the strangers' line again, so that refusals at any rate push out only
  // their sender's own sockets there, and a descriptor is never held for
  // long.
  enter_waiting_line();
  // Every refusal waits the same time, whatever its cause.
  timer_.expires_after(shared_->options.refusal_delay);
  timer_.async_wait(
      [self = shared_from_this(), reason = std::move(s.reason)](beast::error_code ec) {
        if (ec) return self->end();
        // The refusal and the close are bounded together: a peer that
        // never reads neither takes the refusal nor answers the close.
        self->timer_.expires_after(self->shared_->options.refused_close);
        self->timer_.async_wait([self](beast::error_code wait_ec) {
          if (!wait_ec) self->cut_refused();
        });
        self->send_first(phone::denied_frame(reason), &WsSession::after_denied);
      });
}

void WsSession::after_denied(beast::error_code ec, std::size_t) {
  if (ec) return end();
  ws_.async_close(websocket::close_code::normal,
                  [self = shared_from_this()](beast::error_code) { self->end(); });
}

// A refused peer has not finished its close in time: reset, as the line
// does, so that its descriptor is free at once.
void WsSession::cut_refused() {
  if (ended_) return;
  stop_waiting();
  beast_server::drop(beast::get_lowest_layer(ws_).socket());
}

// The connection takes events from before its answer goes: a page that
// has read "ok" misses nothing emitted after it. What comes meanwhile waits
// in the queue, which the writer takes up once the answer is written; the
// answer counts as the write under way, so nothing goes before it.
void WsSession::send_accepted(std::string frame) {
  subscribe();
  writing_ = true;
  send_first(std::move(frame), &WsSession::after_accepted);
}

void WsSession::after_accepted(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec) return end();
  if (shared_->options.answered_sign_in) shared_->options.answered_sign_in();
  start_machinery();
}

void WsSession::subscribe() {
  outbox_ = std::make_shared<Outbox>(weak_from_this(), ws_.get_executor(),
                                     shared_->options.max_queued_bytes,
                                     shared_->options.max_queued_frames);
  // The forwarder blocks on the event broadcast, so it has a thread of its
  // own; it holds only the outbox and ends when the session or the bridge's
  // stop cancels it.
  DeviceWatch watch;
  if (device_) {
    watch.still_paired = [core = shared_->core, id = device_->id] {
      auto found = [&] {
        auto db = core->read_db();
        return db::device_by_id(*db, id);
      }();
      // A store that can't tell leaves the connection as it is: each of its
      // requests is still checked.
      return !found.ok() || found.value().has_value();
    };
    watch.cut = [outbox = outbox_] { outbox->cut(); };
  }
  shared_->forwarders.start([events = shared_->core->subscribe_events(),
                             sink = outbox_->sink(outbox_), cancel = forwarder_cancel_,
                             watch = std::move(watch)]() mutable {
    forward_events_to_phone(std::move(events), std::move(sink), cancel, std::move(watch));
  });
}

void WsSession::start_machinery() {
  ws_.read_message_max(local_ ? kLocalMessageMax : kRemoteMessageMax);
  schedule_ping();
  do_read();
  // What came while the answer was written: events, or the device's removal.
  if (unpaired_ && queue_.empty()) return close_unpaired();
  if (!queue_.empty() || !keep_alives_.empty()) do_write();
}

// A message is read in pieces, so that one arriving slowly is noticed
// while it arrives (`ping_while_receiving`); the message limit counts the
// whole message as before.
void WsSession::do_read() {
  ws_.async_read_some(buffer_, kReadPiece,
                      beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
}

void WsSession::on_read(beast::error_code ec, std::size_t) {
  if (ec) return end();
  if (!ws_.is_message_done()) {
    ping_while_receiving();
    return do_read();
  }
  receiving_pinged_.reset();
  if (ws_.got_text()) {
    auto frame = try_parse_json(beast::buffers_to_string(buffer_.data()));
    if (frame) {  // text that is not JSON is dropped without an answer
      PhoneOpContext ctx{std::move(*frame), shared_->core, local_, device_, outbox_->sink(outbox_)};
      net::post(*shared_->pool,
                [ctx = std::move(ctx)]() mutable { handle_phone_op(std::move(ctx)); });
    }
  }
  buffer_.consume(buffer_.size());
  // One large message must not keep its megabytes for the connection's life.
  if (buffer_.capacity() > kKeptReadBuffer) buffer_ = beast::flat_buffer();
  do_read();
}

void WsSession::enqueue(Frame frame) {
  if (writer_stopped_ || ended_) {
    outbox_->sent(frame.size());
    return;
  }
  if (frame.keep_alive) {
    keep_alives_.push_back(std::move(frame));
  } else {
    queue_.push_back(std::move(frame));
  }
  if (!writing_) do_write();
}

// The next message, or the next piece of one: a keep-alive goes at the first
// gap, so a page that joins pieces hears it while a long answer is on its
// way; messages keep their order.
void WsSession::do_write() {
  writing_ = true;
  ws_.text(true);
  const bool keep_alive = !keep_alives_.empty();
  const Frame& f = keep_alive ? keep_alives_.front() : queue_.front();
  if (!keep_alive) {
    if (f.pieces) joins_pieces_ = true;
    const std::size_t piece = std::max(shared_->options.write_piece, kLeastWritePiece);
    if (piece_at_ > 0 || (joins_pieces_ && f.size() > piece)) return write_piece(f);
  }
  written_ = keep_alive ? Writing::keep_alive : Writing::message;
  // One message from its pieces: a shared answer is sent from where it lies.
  std::array<net::const_buffer, 3> pieces{net::buffer(f.head),
                                          f.body ? net::buffer(*f.body) : net::const_buffer(),
                                          net::buffer(f.tail)};
  ws_.async_write(pieces, beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
}

// One piece of the queue's front message, each a message of its own, from
// where the last one ended.
void WsSession::write_piece(const Frame& f) {
  const std::size_t piece = std::max(shared_->options.write_piece, kLeastWritePiece);
  if (piece_at_ == 0) {
    ++pieced_;
    piece_index_ = 0;
  }
  piece_to_ = piece_end(f, piece_at_, piece);
  piece_head_ = piece_head(pieced_, piece_index_, f.size(), piece_to_ == f.size());
  auto bytes = frame_range(f, piece_at_, piece_to_);
  std::array<net::const_buffer, 4> message{net::buffer(piece_head_), bytes[0], bytes[1], bytes[2]};
  written_ = Writing::piece;
  ws_.async_write(message, beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
}

void WsSession::on_write(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (written_ == Writing::keep_alive) {
    outbox_->sent(keep_alives_.front().size());
    keep_alives_.pop_front();
  } else if (written_ == Writing::piece && piece_to_ < queue_.front().size()) {
    piece_at_ = piece_to_;
    ++piece_index_;
  } else {
    outbox_->sent(queue_.front().size());
    queue_.pop_front();
    piece_at_ = 0;
  }
  if (ec) {
    // A failed send ends the writer for good: the queue closes, so the
    // keep-alive and the forwarder stop at their next frame, and answers
    // are dropped. Reading goes on until the peer closes.
    stop_writer();
    return;
  }
  if (unpaired_ && queue_.empty()) return close_unpaired();
  if ((!queue_.empty() || !keep_alives_.empty()) && !ended_) do_write();
}

void WsSession::stop_writer() {
  writer_stopped_ = true;
  outbox_->close();
  for (const auto& f : queue_) outbox_->sent(f.size());
  for (const auto& f : keep_alives_) outbox_->sent(f.size());
  queue_.clear();
  keep_alives_.clear();
}

void WsSession::cut_unpaired() {
  if (unpaired_ || ended_) return;
  unpaired_ = true;
  // A write under way ends with `on_write`, which closes once the queue is
  // written.
  if (!writing_) close_unpaired();
}

void WsSession::close_unpaired() {
  if (writer_stopped_) return;
  stop_writer();
  // A close the peer never answers is bounded by the stream's time-outs.
  ws_.async_close(websocket::close_reason(websocket::close_code::policy_error,
                                          std::string(phone::kNotPairedText)),
                  [self = shared_from_this()](beast::error_code) { self->end(); });
}

void WsSession::overflow() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void WsSession::schedule_ping() {
  timer_.expires_after(shared_->options.keepalive);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->ended_) return;
    if (!self->push_keep_alive()) return;
    self->schedule_ping();
  });
}

// A message that keeps arriving for longer than `receiving_ping` gets a
// ping frame each time that much has passed, counted from its first piece;
// a message that comes whole within it gets none.
void WsSession::ping_while_receiving() {
  auto now = std::chrono::steady_clock::now();
  if (!receiving_pinged_) {
    receiving_pinged_ = now;
    return;
  }
  if (now - *receiving_pinged_ < shared_->options.receiving_ping) return;
  receiving_pinged_ = now;
  (void)push_keep_alive();
}

bool WsSession::push_keep_alive() {
  Frame ping(phone::ping_frame(++pings_));
  ping.keep_alive = true;
  return outbox_->push(std::move(ping));
}

void WsSession::end() {
  if (ended_) return;
  ended_ = true;
  stop_waiting();
  if (outbox_) outbox_->close();
  forwarder_cancel_.cancel();
  timer_.cancel();
}

}  // namespace vorlen::bridge
