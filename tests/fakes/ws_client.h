// A WebSocket and HTTP client for the bridge's tests, on Boost.Beast.
//
// Every wait has a time limit, so a test that expects a frame never hangs
// when the frame does not come. A read that times out stays pending and is
// picked up by the next `read`, so no message is lost between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlen::fakes {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` (from the loopback address `from` when
  // given) and opens /ws. Host is "127.0.0.1:<port>" unless `host` is given
  // ("" sends none); `extra` headers are added.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, WsHeaders extra = {},
                                           std::optional<std::string> host = std::nullopt,
                                           std::optional<std::string> from = std::nullopt);
  ~WsClient();

  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  bool send_ping();
  // The next message's text, or none when nothing came within `limit` or the
  // connection ended (`ended()` tells which).
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool ended() const;

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpResult {
  int status = 0;
  WsHeaders headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// One request to 127.0.0.1:`port`; Host as for `WsClient::connect`.
std::optional<HttpResult> http_request(std::uint16_t port, const std::string& method,
                                       const std::string& target, WsHeaders extra = {},
                                       std::optional<std::string> host = std::nullopt);

}  // namespace vorlen::fakes
