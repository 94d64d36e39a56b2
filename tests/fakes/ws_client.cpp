// The bridge tests' client.
#include "tests/fakes/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vorlen::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  bool pending = false;
  bool done = false;
  bool ended = false;
  beast::error_code ec;
};

namespace {

void set_host(http::request<http::empty_body>& req, std::uint16_t port,
              const std::optional<std::string>& host) {
  if (!host) {
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  } else if (host->empty()) {
    req.erase(http::field::host);
  } else {
    req.set(http::field::host, *host);
  }
}

}  // namespace

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, WsHeaders extra,
                                            std::optional<std::string> host,
                                            std::optional<std::string> from) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  if (from) {
    tcp::socket& s = beast::get_lowest_layer(impl->ws).socket();
    s.open(tcp::v4(), ec);
    if (!ec) s.bind(tcp::endpoint(net::ip::make_address(*from, ec), 0), ec);
    if (ec) return nullptr;
  }
  beast::get_lowest_layer(impl->ws).expires_after(std::chrono::seconds(5));
  beast::get_lowest_layer(impl->ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                            ec);
  if (ec) return nullptr;
  // As browsers do: each message goes out at once.
  beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true), ec);
  impl->ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
    for (const auto& [k, v] : extra) req.set(k, v);
    if (!host) {
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    } else if (host->empty()) {
      req.erase(http::field::host);
    } else {
      req.set(http::field::host, *host);
    }
  }));
  impl->ws.read_message_max(128u << 20);
  impl->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
  if (ec) return nullptr;
  beast::get_lowest_layer(impl->ws).expires_never();
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::milliseconds(100));
}

bool WsClient::send_text(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text), ec);
  return !ec;
}

bool WsClient::send_binary(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(bytes), ec);
  return !ec;
}

bool WsClient::send_ping() {
  beast::error_code ec;
  impl_->ws.ping({}, ec);
  return !ec;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds limit) {
  if (impl_->ended) return std::nullopt;
  if (!impl_->pending) {
    impl_->pending = true;
    impl_->done = false;
    impl_->ws.async_read(impl_->buffer, [impl = impl_.get()](beast::error_code ec, std::size_t) {
      impl->done = true;
      impl->ec = ec;
    });
  }
  impl_->ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->done && std::chrono::steady_clock::now() < deadline) {
    impl_->ioc.run_one_until(deadline);
  }
  if (!impl_->done) return std::nullopt;
  impl_->pending = false;
  if (impl_->ec) {
    impl_->ended = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.consume(impl_->buffer.size());
  return text;
}

bool WsClient::ended() const { return impl_->ended; }

std::optional<std::string> HttpResult::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<HttpResult> http_request(std::uint16_t port, const std::string& method,
                                       const std::string& target, WsHeaders extra,
                                       std::optional<std::string> host) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> req(http::string_to_verb(method), target, 11);
  if (req.method() == http::verb::unknown) req.method_string(method);
  set_host(req, port, host);
  for (const auto& [k, v] : extra) req.set(k, v);
  req.keep_alive(false);
  http::write(stream, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256u << 20);
  http::read(stream, buffer, parser, ec);
  if (ec) return std::nullopt;
  auto res = parser.release();
  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

}  // namespace vorlen::fakes
