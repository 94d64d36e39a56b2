// The one transfer of the web client (client_curl.cpp), used by its
// redirect loop (client.cpp).
#pragma once

#include <optional>
#include <string>

#include "core/web/client.h"

namespace vorlen::web::detail {

struct Hop {
  WebResponse response;
  std::optional<std::string> location;  // the Location header, when sent
};

// One request of `url` (a GET unless `post` is given), connecting only to
// `to.addresses`, with the user agent, no redirect followed, no proxy, the
// body read up to the byte limit.
Result<Hop> transfer(const WebClientOptions& options, const Url& url, const Destination& to,
                     Deadline deadline, const CancelToken& cancel, const WebPost* post = nullptr);

}  // namespace vorlen::web::detail
