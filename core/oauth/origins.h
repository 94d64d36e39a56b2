// The outside services' origins (scheme, host and port), by key, in one
// table: the connectors' API addresses and the sign-in providers' authorize
// and token addresses are built from it.
//
// Tests repoint a key at a loopback fake; the program can be repointed the
// same way through the environment variable VORLEN_SERVICE_ORIGINS
// ("key=origin,key=origin"), which exists for the end-to-end test only.
// Repointing changes the addresses of templates and providers read after it;
// addresses already stored (a connector's row) stay as they are.
//
// Thread-safe: the table sits behind a mutex, held only to copy one value.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::oauth {

// The origin of a service key ("github-api" → "https://api.github.com").
// An unknown key is a programming error (an assertion).
std::string service_origin(std::string_view key);

// Every key with its built-in origin.
const std::map<std::string, std::string, std::less<>>& default_origins();

// Points `key` at `origin` (for instance "https://127.0.0.1:40123").
// Fails for a key the table does not hold or an origin that is not an
// http(s) address without a path.
Status repoint_service(std::string_view key, std::string_view origin);

// Applies "key=origin,key=origin"; the first bad pair fails the whole text
// and changes nothing.
Status repoint_services(std::string_view list);

// Back to the built-in origins.
void reset_service_origins();

}  // namespace vorlen::oauth
