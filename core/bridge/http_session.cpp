// Accepting connections and answering HTTP requests: the routes /ws,
// /widget.json and the interface files.
#include "core/bridge/local.h"
#include "core/bridge/server_internal.h"
#include "core/bridge/widget.h"

namespace vorlen::bridge {

Headers plain_headers(const http::request<http::string_body>& req) {
  Headers out;
  for (const auto& f : req) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// ---- HttpSession ----

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared)
    : stream_(std::move(socket)), shared_(std::move(shared)) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ip_ = ep.address().to_string();
}

void HttpSession::run() {
  net::dispatch(stream_.get_executor(),
                beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
}

void HttpSession::do_read() {
  parser_.emplace();
  parser_->body_limit(kMaxRequestBody);
  stream_.expires_after(kHttpIdleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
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

void HttpSession::on_read(beast::error_code ec, std::size_t) {
  if (ec) return beast_server::end_connection(stream_);
  req_ = parser_->release();
  std::string_view path = beast_server::target_path(req_.target());

  if (path == "/ws") {
    if (req_.method() != http::verb::get || !websocket::is_upgrade(req_)) {
      return reply(status_only(400));
    }
    bool local = is_local_client(peer_ip_, plain_headers(req_), shared_->port);
    stream_.expires_never();
    std::make_shared<WsSession>(std::move(stream_), shared_, local)->run(std::move(req_));
    return;
  }

  if (path == "/widget.json") {
    if (req_.method() != http::verb::get) return reply(status_only(405));
    bool local = is_local_client(peer_ip_, plain_headers(req_), shared_->port);
    if (!local) return reply(status_only(404));  // nothing is read for others
    // The snapshot reads the database: build it on the blocking pool.
    net::post(*shared_->pool, [self = shared_from_this(), local] {
      HttpReply r = widget::widget_status(self->shared_->core, local);
      net::post(self->stream_.get_executor(),
                [self, r = std::move(r)]() mutable { self->reply(std::move(r)); });
    });
    return;
  }

  std::string target(req_.target());
  auto accept = req_.find(http::field::accept_encoding);
  std::string_view accept_encoding =
      accept == req_.end() ? std::string_view() : std::string_view(accept->value());
  reply(serve_ui_file(shared_->ui, target, accept_encoding));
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
  http::async_write(stream_, *res_,
                    beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), keep));
}

void HttpSession::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
  res_.reset();
  if (beast_server::read_next_after_write(stream_, keep_alive, ec)) do_read();
}

}  // namespace vorlen::bridge
