// The live check of an API key before it is stored: one request that lists
// the provider's models, judged by its status alone.
//
// Texts are for the human and name the provider as it was passed in:
// "anthropic didn't accept that key", "openai answered 404 while checking the
// key", "couldn't reach anthropic to check the key: " + the client's text.
// The key goes only into the request's header; no error text holds it.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/http/http.h"
#include "core/settings/settings.h"

namespace vorlen {

struct CoreState;

// The request that tries `key` with "anthropic" or "openai" (compared
// exactly), from the base addresses of `settings`; any other provider fails
// with "keys are for anthropic or openai".
Result<HttpRequest> key_check_request(const Settings& settings, std::string_view provider,
                                      std::string_view key);

// Tries the key through the core state's HTTP client and answers nothing
// when the provider accepts it. Blocks for at most the check's 15 seconds;
// holds no lock meanwhile.
Status check_api_key(CoreState& state, std::string_view provider, std::string_view key);

// The same over a given client and settings (what `check_api_key` runs).
Status check_api_key_with(const HttpClient& client, const Settings& settings,
                          std::string_view provider, std::string_view key);

}  // namespace vorlen
