// Requests to the maker's cloud service for the village's social side:
// friends, trade offers, the village card, visits, the visitors' book and
// live visits all go through `cloud_request`, and only to the paths made
// here.
//
// A path is a `ServicePath`, which can only be made from a fixed literal,
// a decimal offer or note id, or a friend id that passes the friend-id rule
// (ASCII letters, digits, "-" and "_", not empty): nothing a friend or the
// interface types reaches the address unchecked, and a bad id sends nothing.
//
// `cloud_request` joins the service first when this computer has no secret
// yet, sends one attempt with the Bearer secret and a JSON body (null for
// GET and DELETE, keys in ascending order), and judges the reply by its
// status. It holds no lock of the core state while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::trade {

// The maker's web address, which begins every share and trade link.
inline constexpr std::string_view kMakerSite = "https://dunmir.invalid";

// A path under the service's address, always beginning "/v1/".
class ServicePath {
 public:
  // A fixed path written in the program ("/v1/friends").
  struct Fixed {
    consteval Fixed(const char* text) : text(text) {}  // NOLINT: literals only
    const char* text;
  };
  ServicePath(Fixed fixed) : text_(fixed.text) {}  // NOLINT: literals only

  const std::string& text() const { return text_; }

 private:
  friend class PathMaker;
  struct Made {};
  ServicePath(Made, std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A friend id as the service gives it: not empty, and only ASCII letters,
// digits, "-" and "_".
bool is_friend_id(std::string_view id);

// The friend's path: "/v1/friends/" + id + tail (tail "", "/village",
// "/visit", "/guestbook" or "/live"); "no such friend" for an id that fails
// the rule.
enum class FriendTail { None, Village, Visit, Guestbook, Live };
Result<ServicePath> friend_path(std::string_view id, FriendTail tail);

// "/v1/trade/offers/" + the offer number + "/" + the action.
enum class OfferAction { Accept, Decline, Cancel, Done };
ServicePath offer_path(std::int64_t offer_id, OfferAction action);

// The answer to a visit request ("visit" → visits) or a visitors' book note
// ("note" → guestbook): "/v1/<collection>/<id>/approve" or ".../decline";
// "answer a visit or a note" for any other `what`.
Result<ServicePath> social_answer_path(std::string_view what, std::int64_t id, bool approve);

enum class Method { Get, Post, Delete };

// The reply's body as JSON (null when it is empty or not JSON), or the
// error: `ensure_joined`'s own, "couldn't reach the Dunmir service: " and
// the client's description, the reply's "error" text, or "the Dunmir
// service refused".
Result<Json> cloud_request(CoreState& state, Method method, const ServicePath& path,
                           const Json& body);

// Whether a failure of `cloud_request` is one after which the service may
// have acted: the request went out (in whole or part) and no reply came, as
// with a time-out or a connection lost after sending. False for a refusal
// (any status), a join that failed, or a request that never left (no
// connection, unknown host, TLS).
bool may_have_acted(const Error& e);

// The time-out of one request: 20 s. Tests shorten it; nothing else does.
inline constexpr std::chrono::milliseconds kRequestTimeout{20'000};
void set_request_timeout_for_tests(std::chrono::milliseconds timeout);

// The most of a reply that is read; a longer one reads as null.
inline constexpr std::size_t kMaxSocialReply = 4 * 1024 * 1024;

}  // namespace vorlen::trade
