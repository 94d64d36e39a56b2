// Access tokens of stored sign-ins; see access_token.h.
#include "core/oauth/access_token.h"

#include "core/oauth/token_cache.h"

namespace vorlen::oauth {

Result<std::string> connector_access_token(const HttpClient&, const std::filesystem::path&,
                                           std::string_view vault_name, const CloudCredentials&) {
  if (auto cached = cached_access_token(vault_name)) return std::move(*cached);
  // TODO(#29): the stored Grant and its refresh.
  return Error("sign-ins to outside services aren't available in this version yet");
}

}  // namespace vorlen::oauth
