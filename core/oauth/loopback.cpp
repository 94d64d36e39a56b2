// The loopback listener of a sign-in; see loopback.h.
#include "core/oauth/loopback.h"

#include <openssl/crypto.h>

#include <boost/asio.hpp>

#include "core/http/beast_server.h"
#include "core/web/url.h"
#include "seal/seal.h"

namespace vorlen::oauth {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kConnected = "Dunmir is connected. You can close this tab.";
constexpr std::string_view kCancelled = "Sign-in was cancelled. You can close this tab.";

bool same_state(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Where the wait stands; touched only on the io_context's one thread.
struct Wait {
  std::optional<Result<std::string>> outcome;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::string state, std::chrono::milliseconds idle, Wait& wait,
             net::io_context& io, beast_server::PendingLine& line,
             beast_server::OwnerLookups& lookups)
      : ends_(beast_server::ends_of(socket)),
        socket_(std::move(socket)),
        timer_(io),
        state_(std::move(state)),
        idle_(idle),
        wait_(wait),
        io_(io),
        line_(line),
        lookups_(lookups) {}
  ~Connection() {
    line_.leave(ticket_);
    seal::wipe(request_);
  }

  // It stands in the line as whose it is: the person's browser apart from
  // another user's processes, however many addresses of loopback those
  // take.
  void start() {
    beast_server::sort_connection(shared_from_this(), ends_, lookups_, io_.get_executor());
    enter_line();
    timer_.expires_after(idle_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close();  // silent too long: closed unanswered
    });
    do_read();
  }

  // Whose the connection is (see `beast_server::sort_connection`); a place
  // it holds moves there.
  void sorted(beast_server::Peer peer, bool) {
    if (peer == peer_) return;
    peer_ = peer;
    if (ticket_ == 0) return;  // not in the line: not yet, or no longer
    enter_line(ticket_);       // in one step (see pending_line.h)
  }

  // The line let this connection go for a newer one (or for an accept
  // that found no descriptor free).
  void give_way(std::uint64_t ticket) {
    if (ticket != ticket_) return;  // its request line came meanwhile
    ticket_ = 0;
    timer_.cancel();
    beast_server::drop(socket_);
  }

 private:
  // `moved`: the place it held so far, which leaves as it enters.
  void enter_line(std::uint64_t moved = 0) {
    ticket_ =
        line_.enter(peer_, beast_server::give_way_on(weak_from_this(), io_.get_executor()), moved);
  }

  void do_read() {
    net::async_read_until(socket_, net::dynamic_buffer(request_, kMaxRedirectRequest), '\n',
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->on_read(ec);
                          });
  }

  void on_read(boost::system::error_code ec) {
    line_.leave(ticket_);
    ticket_ = 0;
    // A full buffer without a line end still holds the request line's start.
    if (ec && ec != net::error::not_found) {
      close();
      return;
    }
    timer_.cancel();
    RedirectDecision d = decide_redirect(request_, state_);
    seal::wipe(request_);
    if (d.code) {
      if (!wait_.outcome) wait_.outcome = Result<std::string>(std::move(*d.code));
    } else if (d.cancelled) {
      if (!wait_.outcome) wait_.outcome = Result<std::string>(Error("the sign-in was cancelled"));
    }
    page_ = redirect_page(d.page_text);
    net::async_write(socket_, net::buffer(page_),
                     [self = shared_from_this()](boost::system::error_code, std::size_t) {
                       self->close();  // a write that failed changes nothing
                       if (self->wait_.outcome) self->io_.stop();
                     });
  }

  void close() {
    line_.leave(ticket_);
    ticket_ = 0;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  const std::optional<beast_server::Ends> ends_;  // none: gone when accepted
  tcp::socket socket_;
  beast_server::Peer peer_;  // whose place it holds in the line
  net::steady_timer timer_;
  std::string state_;
  std::chrono::milliseconds idle_;
  Wait& wait_;
  net::io_context& io_;
  beast_server::PendingLine& line_;      // outlives every connection (see await_redirect)
  beast_server::OwnerLookups& lookups_;  // likewise
  std::uint64_t ticket_ = 0;             // in the line until the request line is read
  std::string request_;
  std::string page_;
};

}  // namespace

struct LoopbackListener::Impl {
  // Before the io_context: connections whose handlers the io_context still
  // holds when it goes leave the line as they go.
  beast_server::PendingLine line{kMaxWaitingRequests};
  net::io_context io;
  tcp::acceptor acceptor{io};
  // Where the owner of a peer's socket is read from the kernel's tables when
  // the kernel can't tell at once; joined before the io_context goes, so
  // what it posts there finds it.
  beast_server::OwnerLookups lookups;
};

LoopbackListener::LoopbackListener() : impl_(std::make_unique<Impl>()) {}
LoopbackListener::~LoopbackListener() = default;

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind() {
  std::unique_ptr<LoopbackListener> l(new LoopbackListener());
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  l->impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) l->impl_->acceptor.bind(ep, ec);
  if (!ec) l->impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  return l;
}

std::uint16_t LoopbackListener::port() const { return impl_->acceptor.local_endpoint().port(); }

Result<std::string> LoopbackListener::await_redirect(std::string_view expected_state,
                                                     const LoopbackLimits& limits) {
  Impl& s = *impl_;
  Wait wait;
  const std::string state(expected_state);
  net::steady_timer whole(s.io, limits.whole);
  whole.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    if (!wait.outcome) wait.outcome = Result<std::string>(Error("the sign-in timed out"));
    s.io.stop();
  });
  beast_server::AcceptRetry retry(s.io.get_executor());
  std::function<void()> do_accept = [&] {
    s.acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        return retry.after(
            ec, s.acceptor.native_handle(),
            [&](beast_server::PendingLine::Clock::duration settled, std::function<void()> after) {
              return s.line.let_one_go(settled, std::move(after));
            },
            [&] { do_accept(); });
      }
      boost::system::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      if (!peer_ec && beast_server::is_loopback(peer.address())) {
        // The page goes out at once, not held for a fuller segment.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(std::move(socket), state, limits.idle, wait, s.io, s.line,
                                     s.lookups)
            ->start();
      }
      // Any other peer: the socket closes here, unanswered. While the line
      // is crowded, the next ones wait in the kernel's queue.
      retry.when_room([&] { return s.line.crowded(); }, [&] { do_accept(); });
    });
  };
  do_accept();
  s.io.run();
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  retry.cancel();
  s.io.restart();
  s.io.poll();  // lets the pending handlers see they were aborted
  return wait.outcome ? std::move(*wait.outcome)
                      : Result<std::string>(Error("the sign-in was cancelled"));
}

RedirectDecision decide_redirect(std::string_view request, std::string_view expected_state) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The second piece of the line, split at white space.
  std::string_view target = "/";
  {
    std::size_t at = 0, piece = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      std::size_t start = at;
      while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
      if (at > start && ++piece == 2) {
        target = line.substr(start, at - start);
        break;
      }
    }
  }
  std::map<std::string, std::string> query;
  static const web::Url base = *web::parse_url("http://127.0.0.1/");
  if (auto url = web::parse_url(target, &base); url && url->query) {
    for (auto& [k, v] : web::form_pairs(*url->query)) query[k] = std::move(v);
  }
  RedirectDecision d;
  auto code = query.find("code");
  auto state = query.find("state");
  // Only the service the sign-in went to knows the state: a code or an
  // error without it comes from someone else on this computer (any local
  // program or web page can reach the listener), and ends nothing.
  const bool from_service = state != query.end() && same_state(state->second, expected_state);
  if (code != query.end() && from_service) {
    d.code = std::move(code->second);
    d.page_text = std::string(kConnected);
  } else if (query.contains("error") && from_service) {
    d.cancelled = true;
    d.page_text = std::string(kCancelled);
  }
  for (auto& [k, v] : query) seal::wipe(v);
  return d;
}

std::string redirect_page(std::string_view text) {
  std::string body =
      "<!doctype html><meta charset=utf-8><meta name=referrer "
      "content=no-referrer><title>Dunmir</title>"
      "<body style=\"font:16px system-ui;padding:3em\">" +
      std::string(text) + "</body>";
  return "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\n"
         "referrer-policy: no-referrer\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

}  // namespace vorlen::oauth
