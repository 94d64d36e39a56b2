// Access tokens of stored sign-ins: from the cache while fresh, from the
// stored Grant while it has more than two minutes left, else by refreshing
// the sign-in with its refresh token, directly at the provider's token
// address (google, microsoft) or through the maker's service (the others).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/http/http.h"

namespace vorlen::oauth {

// The cloud service's base address and this computer's secret.
using CloudCredentials = std::optional<std::pair<std::string, std::string>>;

// A usable access token of the Grant stored under `vault_name`, or one text
// the caller passes on unchanged.
Result<std::string> connector_access_token(const HttpClient& http,
                                           const std::filesystem::path& data_root,
                                           std::string_view vault_name,
                                           const CloudCredentials& cloud);

}  // namespace vorlen::oauth
