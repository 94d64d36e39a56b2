// The two requests that turn a code or a refresh token into a token reply:
// the form POST to a provider's token address, and the sealed request
// relayed through the maker's service for providers whose tokens it
// exchanges on this computer's behalf.
//
// Replies are read up to a byte bound; a longer reply counts as unreadable.
// Codes, tokens and the sealed plaintexts are wiped once sent or read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/http/http.h"
#include "core/oauth/access_token.h"

namespace vorlen::oauth {

inline constexpr auto kTokenRequestLimit = std::chrono::seconds(20);
inline constexpr auto kRelayLimit = std::chrono::seconds(25);
// Token replies and the service's answers are a few kilobytes.
inline constexpr std::size_t kMaxTokenReply = 64 * 1024;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The answer's body as JSON, whatever its status. Errors: "couldn't reach
// the sign-in service", "the sign-in service answered oddly".
Result<Json> token_request(const HttpClient& http, std::string_view token_url,
                           const FormFields& form);

// The provider's token reply from the maker's service. `fields` gains
// `reply_key` and `at` before it is sealed. Errors: "this computer needs its
// Dunmir address first (Settings → Phones)", "this build of Dunmir can't sign
// in through its service", the sealed box's texts, "couldn't reach Dunmir's
// service", the answer's own `error`, "Dunmir's service refused the sign-in",
// and the JSON reader's text for an opened answer that is not JSON.
Result<Json> relayed_sign_in(const HttpClient& http, std::string_view provider,
                             std::string_view action, Json fields, const CloudCredentials& cloud);

// Reads outside JSON with the strict reader (its depth bound holds).
Result<Json> read_outside_json(std::string_view text);

}  // namespace vorlen::oauth
