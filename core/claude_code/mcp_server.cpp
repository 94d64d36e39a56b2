// The local MCP endpoint's HTTP server on Boost.Beast.
//
//   McpServer   the io_context, its threads and the listener; started once
//               per core state and never stopped: it serves until the
//               process ends, so no handler ever outlives its io_context
//   Listener    accepts connections on 127.0.0.1, one Session each
//   Session     one connection: reads a request's head and refuses it there
//               when it has no known token (its body is never read; the
//               connection closes after the refusal), else reads its body
//               and hands it to a thread that may wait (`handle_mcp_http`
//               can run a tool for as long as the tool takes), writes the
//               reply, reads the next one
//
// Any process of this computer can connect to the loopback port, so what a
// connection without a token may cost is bounded: its head (Beast's 8 KB),
// `kMcpHeadTime` to send it, and a place in a line of at most
// `kMaxMcpStrangers`, where the oldest of whoever holds the most places
// gives way to a newcomer (see core/http/pending_line.h): the processes of
// this user (the coding agent) count apart from another user's, however
// many addresses of loopback those take. A connection leaves that line
// once a head shows a known token;
// from then on it is a run's, counted against `kMaxMcpConnections`, and may
// stay idle between requests and wait on a tool as long as the run needs.
//
// The server holds the core state only weakly: it serves while the state
// lives and answers nothing once it has gone. The network threads never
// hold a strong reference, and a tool call keeps the state only while it
// runs.
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "core/agents/spare_threads.h"
#include "core/claude_code/mcp.h"
#include "core/http/beast_server.h"
#include "core/state/state.h"

namespace vorlen {
namespace claude_code {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A connection that sends nothing for this long is closed.
constexpr std::chrono::seconds kIdleTimeout{300};
// How long what follows a refused head is read and dropped.
constexpr std::chrono::seconds kDrainTime{2};
constexpr int kIoThreads = 2;

void run_waiting_task(std::function<void()> task) {
  if (!agents::run_on_spare_thread(task)) std::thread(std::move(task)).detach();
}

// What every connection shares: the core state and its endpoint's runs,
// weakly, the count of the runs' connections, and the line of the others.
struct Shared {
  std::weak_ptr<CoreState> state;
  std::weak_ptr<McpHub> hub;
  std::shared_ptr<std::atomic<std::size_t>> open;
  std::shared_ptr<beast_server::PendingLine> strangers;
  // Where the owner of a peer's socket is read from the kernel's tables
  // when the kernel can't tell at once.
  beast_server::OwnerLookups* lookups = nullptr;
};

// A request's head as the handler reads it (no body).
McpHttpRequest head_of(const http::request<http::string_body>& req) {
  McpHttpRequest r;
  r.method = std::string(req.method_string());
  r.path = std::string(beast_server::target_path(req.target()));
  if (auto it = req.find(http::field::content_type); it != req.end()) {
    r.content_type = std::string(it->value());
  }
  if (auto it = req.find(http::field::authorization); it != req.end()) {
    r.authorization = std::string(it->value());
  }
  return r;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared shared)
      : ends_(beast_server::ends_of(socket)),
        stream_(std::move(socket)),
        state_(std::move(shared.state)),
        hub_(std::move(shared.hub)),
        open_(std::move(shared.open)),
        strangers_(std::move(shared.strangers)),
        lookups_(shared.lookups) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    strangers_->leave(ticket_);
    if (runs_) open_->fetch_sub(1);
  }

  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::start, shared_from_this()));
  }

 private:
  // Until a head shows a known token the connection stands in the
  // strangers' line, refused or not, for as long as it lasts, as whose it
  // is: this user's coding agent apart from another user's processes.
  void start() {
    beast_server::sort_connection(shared_from_this(), ends_, *lookups_, stream_.get_executor());
    enter_line();
    do_read();
  }

  // `moved`: the place it held so far, which leaves as it enters.
  void enter_line(std::uint64_t moved = 0) {
    ticket_ = strangers_->enter(
        peer_, beast_server::give_way_on(weak_from_this(), stream_.get_executor()), moved);
  }

 public:
  // On the strand: whose the connection is (see
  // `beast_server::sort_connection`); a place it holds moves there.
  void sorted(beast_server::Peer peer, bool) {
    if (peer == peer_) return;
    peer_ = peer;
    if (ticket_ == 0) return;  // not in the line: not yet, or no longer
    enter_line(ticket_);       // in one step (see pending_line.h)
  }

  // On the strand: the strangers' line let this connection go.
  void give_way(std::uint64_t ticket) {
    if (ticket != ticket_) return;  // its token was known meanwhile
    ticket_ = 0;
    stream_.cancel();  // the read ends aborted
    beast_server::drop(stream_.socket());
  }

 private:
  // How long this connection may take to send a head or read a reply: a
  // run's may stay idle between requests.
  std::chrono::seconds time_allowed() const { return runs_ ? kIdleTimeout : kMcpHeadTime; }

  void do_read() {
    parser_.emplace();
    parser_->body_limit(kMaxMcpBody);
    stream_.expires_after(time_allowed());
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuse(McpHttpReply{413, "", false});
    if (ec) return beast_server::end_connection(stream_);
    // The runs alone: the network threads never hold the core state.
    std::shared_ptr<McpHub> hub = hub_.lock();
    if (!hub) return refuse(McpHttpReply{503, "", false});
    if (std::optional<McpHttpReply> refused = refuse_mcp_head(*hub, head_of(parser_->get()))) {
      return refuse(std::move(*refused));
    }
    if (!runs_) {
      // A known token: the connection is a run's from now on.
      if (open_->fetch_add(1) >= kMaxMcpConnections) {
        open_->fetch_sub(1);
        return refuse(McpHttpReply{503, "", false});
      }
      runs_ = true;
      strangers_->leave(ticket_);
      ticket_ = 0;
    }
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  // Answers from the head alone; the body is left unread, so the connection
  // ends after the reply.
  void refuse(McpHttpReply r) {
    req_ = parser_->release();
    refused_ = true;
    reply(std::move(r), false);
  }

  // After a refusal: what the peer still sends is read and dropped for a
  // short while, so that closing with unread bytes (which resets the
  // connection) does not take the refusal from a peer still sending.
  void drain() {
    stream_.async_read_some(net::buffer(scrap_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return refuse(McpHttpReply{413, "", false});
    if (ec) return beast_server::end_connection(stream_);
    req_ = parser_->release();
    McpHttpRequest r = head_of(req_);
    r.body = std::move(req_.body());
    stream_.expires_never();
    run_waiting_task([self = shared_from_this(), r = std::move(r)] {
      McpHttpReply answer{503, "", false};
      if (auto state = self->state_.lock()) {
        try {
          answer = handle_mcp_http(state, r);
        } catch (const std::exception&) {
          answer = McpHttpReply{500, "", false};
        }
      }
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->reply(std::move(answer), self->req_.keep_alive());
      });
    });
  }

  void reply(McpHttpReply r, bool keep_alive) {
    res_ = std::make_shared<http::response<http::string_body>>();
    res_->version(req_.version());
    res_->result(r.status);
    if (r.json) res_->set(http::field::content_type, "application/json");
    res_->body() = std::move(r.body);
    res_->keep_alive(keep_alive);
    res_->prepare_payload();
    stream_.expires_after(time_allowed());
    http::async_write(
        stream_, *res_,
        beast::bind_front_handler(&Session::on_write, shared_from_this(), keep_alive));
  }

  void on_write(bool keep_alive, beast::error_code ec, std::size_t) {
    res_.reset();
    if (beast_server::read_next_after_write(stream_, keep_alive, ec)) return do_read();
    if (refused_ && !ec) {
      stream_.expires_after(kDrainTime);
      drain();
    }
  }

  const std::optional<beast_server::Ends> ends_;  // none: gone when accepted
  beast_server::Peer peer_;                       // whose place it holds in the strangers' line
  beast::tcp_stream stream_;
  std::weak_ptr<CoreState> state_;
  std::weak_ptr<McpHub> hub_;
  std::shared_ptr<std::atomic<std::size_t>> open_;
  std::shared_ptr<beast_server::PendingLine> strangers_;
  beast_server::OwnerLookups* lookups_;
  std::uint64_t ticket_ = 0;  // in the strangers' line; 0: not in it
  bool runs_ = false;         // a head showed a known token; counted in `open_`
  bool refused_ = false;
  std::array<char, 4096> scrap_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::shared_ptr<http::response<http::string_body>> res_;
};

using Listener = beast_server::Listener<Session, Shared>;

}  // namespace

class McpServer {
 public:
  static Result<std::unique_ptr<McpServer>> start(std::weak_ptr<CoreState> state,
                                                  std::weak_ptr<McpHub> hub) {
    auto server = std::make_unique<McpServer>();
    beast::error_code ec;
    tcp::acceptor acceptor(server->ioc_);
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error::wrap("starting the local tool endpoint", Error(ec.message()));
    server->port_ = acceptor.local_endpoint(ec).port();
    if (ec) return Error::wrap("starting the local tool endpoint", Error(ec.message()));
    auto strangers = std::make_shared<beast_server::PendingLine>(kMaxMcpStrangers);
    Shared shared{std::move(state), std::move(hub), std::make_shared<std::atomic<std::size_t>>(0),
                  strangers, &server->lookups_};
    std::make_shared<Listener>(server->ioc_, std::move(acceptor), std::move(shared),
                               std::vector{std::move(strangers)})
        ->run();
    for (int i = 0; i < kIoThreads; ++i) {
      server->threads_.emplace_back([ioc = &server->ioc_] { ioc->run(); });
    }
    return server;
  }

  std::uint16_t port() const { return port_; }

 private:
  net::io_context ioc_;
  std::vector<std::thread> threads_;
  beast_server::OwnerLookups lookups_;
  std::uint16_t port_ = 0;
};

Result<std::uint16_t> ensure_mcp_endpoint(const std::shared_ptr<CoreState>& state) {
  std::shared_ptr<McpHub> hub = mcp_hub(*state);
  std::lock_guard<std::mutex> l(hub->start_mutex);
  if (hub->port) return *hub->port;
  // Left running for the rest of the process (see the top of this file).
  std::unique_ptr<McpServer> server = VORLEN_TRY(McpServer::start(state, hub));
  hub->port = server->port();
  (void)server.release();
  return *hub->port;
}

}  // namespace claude_code

}  // namespace vorlen
