// Accepting connections and answering HTTP requests: the routes /ws,
// /widget.json and the interface files.
#include "core/bridge/local.h"
#include "core/bridge/server_internal.h"
#include "core/bridge/widget.h"
#include "core/platform/memory.h"

namespace vorlen::bridge {

Headers plain_headers(const http::request<http::string_body>& req) {
  Headers out;
  for (const auto& f : req) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

namespace {

// Every page this bridge serves opens a local socket, which acts with the
// human's full rights; no other site may show it in a frame and steer clicks.
constexpr const char* kNoFraming = "DENY";
constexpr const char* kNoFramingPolicy = "frame-ancestors 'none'";

HttpReply status_only(unsigned status) {
  HttpReply r;
  r.status = status;
  return r;
}

}  // namespace

// ---- HttpSession ----

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared)
    : stream_(std::move(socket)), shared_(std::move(shared)), owner_wait_(stream_.get_executor()) {
  ends_ = beast_server::ends_of(stream_.socket());
  if (ends_) {
    peer_address_ = ends_->address;
    connection_peer_ = beast_server::peer_of(peer_address_);
  }
}

HttpSession::~HttpSession() { leave_line(); }

void HttpSession::stand_in(beast_server::PendingLine& line) {
  // Within one line the place moves in one step (see pending_line.h).
  const std::uint64_t moved = line_ == &line ? ticket_ : 0;
  if (moved == 0) leave_line();
  line_ = &line;
  ticket_ = line.enter(holder_, beast_server::give_way_on(weak_from_this(), stream_.get_executor()),
                       moved);
}

void HttpSession::leave_line() {
  if (line_ != nullptr) line_->leave(ticket_);
  line_ = nullptr;
  ticket_ = 0;
}

void HttpSession::give_way(std::uint64_t ticket) {
  if (ticket != ticket_) return;  // it has moved on meanwhile
  line_ = nullptr;
  ticket_ = 0;
  // The read or write ends aborted, and nothing waits for the owner any
  // more: the session ends once the wait's handler has run.
  stream_.cancel();
  awaiting_owner_.clear();
  owner_wait_.cancel();
  beast_server::drop(stream_.socket());
}

void HttpSession::sorted(beast_server::Peer peer, bool settled) {
  const beast_server::Peer was = connection_peer_;
  connection_peer_ = peer;
  // A place it holds as its connection's moves to whose it now is; a
  // request that may be relayed moves once settled, straight to its
  // caller's place (`relayed`), never for a moment to the tunnel client's.
  if (line_ != nullptr && holder_ == was && peer != was && !(settled && relay_waits_)) {
    holder_ = peer;
    stand_in(*line_);
  }
  if (settled) settle();
}

void HttpSession::settle() {
  if (owner_known_) return;
  owner_known_ = true;
  owner_wait_.cancel();
  const bool mine = connection_peer_.owner == this_user();
  for (auto& then : std::exchange(awaiting_owner_, {})) then(mine);
}

void HttpSession::decide_mine(std::function<void(bool mine)> then) {
  // The peer's owner does not change for the life of the connection.
  if (owner_known_) return then(connection_peer_.owner == this_user());
  awaiting_owner_.push_back(std::move(then));
  if (awaiting_owner_.size() > 1) return;  // the wait is under way
  // Nothing else of the session is under way meanwhile (its request is
  // read): the wait is what keeps it alive until the owner is known, as
  // the reader of the tables tells it where the kernel can't at once.
  owner_wait_.expires_after(shared_->options.request_time);
  owner_wait_.async_wait(
      beast::bind_front_handler(&HttpSession::on_owner_wait, shared_from_this()));
}

void HttpSession::on_owner_wait(beast::error_code) {
  // Known meanwhile (the wait was cancelled, or its end crossed the
  // answer), or let go: nothing waits.
  if (owner_known_ || awaiting_owner_.empty()) return;
  // No answer within the time a request has (the reading held up): an
  // owner not found is a stranger's, and the connection goes on as one,
  // no longer waiting in the lines.
  sorted(beast_server::peer_of(peer_address_), true);
}

void HttpSession::decide_local(void (HttpSession::*then)(bool)) {
  // Whose the connection is, it knows before it goes on: a WebSocket
  // stands in the strangers' line as that. Until then it holds its place
  // among the unfinished requests, as its connection's, so that any number
  // of requests waiting for their owners stay within that line's bound.
  const bool local_headers =
      is_local_client(peer_address_.to_string(), plain_headers(req_), shared_->port);
  if (!owner_known_) stand_in(*shared_->unfinished);
  decide_mine([this, then, local_headers](bool mine) {
    leave_line();
    (this->*then)(local_headers && mine);
  });
}

void HttpSession::upgrade(bool local) {
  stream_.expires_never();
  std::make_shared<WsSession>(std::move(stream_), shared_, local, holder_)->run(std::move(req_));
}

void HttpSession::widget(bool local) {
  if (!local) return reply(status_only(404));  // nothing is read for others
  // The snapshot reads the database: build it on the blocking pool.
  net::post(*shared_->pool, [self = shared_from_this(), local] {
    HttpReply r = widget::widget_status(self->shared_->core, local);
    net::post(self->stream_.get_executor(),
              [self, r = std::move(r)]() mutable { self->reply(std::move(r)); });
  });
}

void HttpSession::run() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    beast_server::sort_connection(self, self->ends_, *self->shared_->owner_lookups,
                                  self->stream_.get_executor(), self->shared_->options.peer_owner);
    self->do_read();
  });
}

// Waiting for a request, the connection stands in the line of unfinished
// ones as its peer, and has `request_time` for the whole request. One
// connection of the tunnel client relays callers one after another.
void HttpSession::do_read() {
  parser_.emplace();
  parser_->body_limit(kMaxRequestBody);
  holder_ = connection_peer_;
  stand_in(*shared_->unfinished);
  stream_.expires_after(shared_->options.request_time);
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
}

void HttpSession::on_header(beast::error_code ec, std::size_t n) {
  if (ec) return on_read(ec, n);
  if (!may_be_relayed(peer_address_, plain_headers(parser_->get()))) return read_body();
  // Whose it is, the owner of the peer's socket says; meanwhile it keeps
  // its place as the connection's.
  relay_waits_ = true;
  decide_mine([this](bool) { relayed(); });
}

void HttpSession::relayed() {
  relay_waits_ = false;
  if (!stream_.socket().is_open()) return;  // let go meanwhile
  const beast_server::Peer caller =
      request_peer(peer_address_, plain_headers(parser_->get()), owner());
  if (caller != holder_) {
    holder_ = caller;
    // A body still to come is waited for as the caller's.
    if (!parser_->is_done()) stand_in(*shared_->unfinished);
  }
  read_body();
}

void HttpSession::read_body() {
  if (parser_->is_done()) return on_read({}, 0);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
  leave_line();
  if (ec == http::error::body_limit) return refuse_body();
  if (ec) return beast_server::end_connection(stream_);
  req_ = parser_->release();
  std::string_view path = beast_server::target_path(req_.target());

  if (path == "/ws") {
    if (req_.method() != http::verb::get || !websocket::is_upgrade(req_)) {
      return reply(status_only(400));
    }
    return decide_local(&HttpSession::upgrade);
  }

  if (path == "/widget.json") {
    if (req_.method() != http::verb::get) return reply(status_only(405));
    return decide_local(&HttpSession::widget);
  }

  std::string target(req_.target());
  auto accept = req_.find(http::field::accept_encoding);
  std::string_view accept_encoding =
      accept == req_.end() ? std::string_view() : std::string_view(accept->value());
  reply(serve_ui_file(shared_->ui, target, accept_encoding));
}

// A body past the bound (declared in the head, or grown so while it came)
// is answered without being read, and the connection closes after the
// answer: what the peer still sends of it is never taken.
void HttpSession::refuse_body() {
  const unsigned version = parser_->get().version();
  req_ = {};
  req_.version(version);
  req_.keep_alive(false);
  reply(status_only(413));
}

void HttpSession::reply(HttpReply r) {
  res_ = std::make_shared<http::response<http::string_body>>();
  res_->version(req_.version());
  res_->result(r.status);
  res_->set(http::field::server, "Dunmir");
  res_->set(http::field::x_frame_options, kNoFraming);
  res_->set("Content-Security-Policy", kNoFramingPolicy);
  if (!r.content_type.empty()) res_->set(http::field::content_type, r.content_type);
  if (!r.cache_control.empty()) res_->set(http::field::cache_control, r.cache_control);
  if (!r.content_encoding.empty()) res_->set(http::field::content_encoding, r.content_encoding);
  if (!r.vary.empty()) res_->set(http::field::vary, r.vary);
  res_->body() = std::move(r.body);
  res_->keep_alive(req_.keep_alive());
  res_->prepare_payload();
  bool keep = res_->keep_alive();
  // A peer that reads its reply slowly, or never, holds the reply's bytes:
  // it stands in the line of replies being written until it has them. A
  // stranger's unread replies push out only its own there, never a reply
  // another peer (a phone on a slow link) is reading.
  stand_in(*shared_->writing);
  stream_.expires_after(kReplyTime);
  http::async_write(stream_, *res_,
                    beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), keep));
}

void HttpSession::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
  leave_line();
  std::size_t written = res_->body().size();
  res_.reset();
  give_back_freed_memory(written);
  if (beast_server::read_next_after_write(stream_, keep_alive, ec)) do_read();
}

}  // namespace vorlen::bridge
