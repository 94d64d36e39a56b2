// The loopback end of a sign-in: a listener on 127.0.0.1 at a port the
// system picks, where the browser comes back from the provider with the
// authorization code, and the small page it is answered with.
//
// Each connection is served on its own with a short idle limit, so a spare
// connection a browser opens and leaves silent never holds up the redirect;
// a request is read until its request line is complete, at most 8,192 bytes.
// Any process of this computer can connect, so at most `kMaxWaitingRequests`
// connections wait for their request line at once: past that the oldest
// of whoever holds the most of them is closed, and the browser's redirect
// is read however many others hold theirs open. An accept that finds no
// descriptor free while a connection waits closes one that has waited a
// while by the same rule and accepts again, or waits a moment first (see
// core/http/beast_server.h).
// Peers that are not loopback addresses are closed unanswered. A request
// with the expected state and a code ends the wait with the code (the state
// compared in constant time); one with "error" ends it as cancelled; any
// other (an icon, a wrong state) gets an empty page and the wait goes on.
//
// The listener belongs to one sign-in task, which runs `await_redirect` on
// its own thread; the sockets live on the listener's own io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::oauth {

inline constexpr std::size_t kMaxRedirectRequest = 8192;
// A browser opens a few spare connections beside the one it sends on.
inline constexpr std::size_t kMaxWaitingRequests = 16;

struct LoopbackLimits {
  std::chrono::milliseconds whole{std::chrono::seconds(300)};  // the sign-in's limit
  std::chrono::milliseconds idle{std::chrono::seconds(10)};    // one connection's
};

class LoopbackListener {
 public:
  // Bound to 127.0.0.1:0; the socket layer's error text when it cannot be.
  static Result<std::unique_ptr<LoopbackListener>> bind();
  ~LoopbackListener();
  std::uint16_t port() const;

  // The code; or "the sign-in was cancelled", or "the sign-in timed out"
  // when `limits.whole` passes first.
  Result<std::string> await_redirect(std::string_view expected_state, const LoopbackLimits& limits);

 private:
  LoopbackListener();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What one request to the listener decides.
struct RedirectDecision {
  std::optional<std::string> code;  // the wait ends with it
  bool cancelled = false;           // the wait ends as cancelled
  std::string page_text;            // "" for a request that decides nothing
};
RedirectDecision decide_redirect(std::string_view request, std::string_view expected_state);

// The whole HTTP answer with the page of `text`.
std::string redirect_page(std::string_view text);

}  // namespace vorlen::oauth
