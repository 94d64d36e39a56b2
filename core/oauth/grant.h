// A stored sign-in (`Grant`): the tokens a provider handed out, when the
// access token ends, the granted scopes, and the user's own OAuth client
// when the sign-in used one; its stored JSON form; and the reader of a
// provider's token reply.
//
// The stored form is one compact JSON object with the keys in the order of
// the fields below, absent optional fields left out and `scopes` always
// written. The reader takes the keys in any order and ignores unknown ones,
// but a wrong type, a fraction for `expires_at`, a repeated key or text that
// is not JSON make the whole text unreadable.
//
// Token texts are secrets: a Grant wipes its tokens and client secret when
// it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace vorlen::oauth {

struct Grant {
  std::string provider = "google";
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;  // seconds since the epoch, UTC
  std::vector<std::string> scopes;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;

  Grant() = default;
  Grant(const Grant&) = default;
  Grant(Grant&&) = default;
  Grant& operator=(const Grant&) = default;
  Grant& operator=(Grant&&) = default;
  ~Grant();

  bool has_token() const { return access_token.has_value() || refresh_token.has_value(); }
};

// The stored text.
std::string grant_to_text(const Grant& grant);
// The Grant a stored text holds, or none when it is not one.
std::optional<Grant> grant_from_text(std::string_view text);

// Reads a provider's token reply (whatever its HTTP status) into a Grant:
// the access and refresh tokens when they are strings; the scopes split at
// spaces and commas, else `requested`; `expires_at` = `now` + "expires_in"
// when that is an integer. Neither token: "the sign-in didn't finish: "
// and the reply's "error_description", else its "error", else "no token
// came back".
Result<Grant> parse_token_reply(std::string_view provider, const Json& reply,
                                const std::vector<std::string>& requested, std::int64_t now);

}  // namespace vorlen::oauth
