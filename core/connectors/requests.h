// The rules of connector requests: names, addresses, the join of an agent's
// path onto a connector's address (which cannot leave that address's host),
// the bodies a read may carry, and storing and removing pasted tokens.
//
// Every check is pure except the two token functions, which write the vault
// and drop the token caches' entries of the names they touch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/web/url.h"

namespace vorlen::connectors {

// 1 to 40 characters of a-z, 0-9 and '-'.
bool valid_connector_name(std::string_view name);

// A trimmed https address with a host and no login. Errors: "give the
// connector's full https address", "a connector's address must be https",
// "a connector's address can't carry a login; add the token separately".
Result<web::Url> parse_connector_address(std::string_view text);

// The address with the path appended. Errors: the plain-path text (control
// characters, or an encoded dot, slash, backslash, NUL, CR or LF before the
// query), the path-shape text (empty, not starting with a single "/", "..",
// "://" or a backslash anywhere), the address's own errors, the URL
// parser's, and "that path leaves the connector's address".
Result<std::string> connector_request_url(std::string_view address, std::string_view path);

// Whether a read of this connector may carry this body (only called with a
// body): notion's search and query POSTs, linear's GraphQL queries.
Status check_read_body(std::string_view connector, std::string_view path, const Json& body);

// False when the GraphQL text holds the word "mutation" or "subscription"
// outside comments.
bool is_graphql_query(std::string_view text);

// `text` with every occurrence of the whole login, and then of each of its
// ':'-separated parts, that is longer than 7 bytes replaced by "[login
// hidden]"; shorter parts stay.
std::string hide_login(std::string text, std::string_view login);

// Stores a pasted token and forgets what was cached under its name.
Status save_connector_token(const std::filesystem::path& data_root, std::string_view vault_name,
                            std::string_view token);
// Shreds both pasted tokens of the connector and forgets their caches.
void remove_connector_tokens(const std::filesystem::path& data_root, std::string_view connector);

}  // namespace vorlen::connectors
