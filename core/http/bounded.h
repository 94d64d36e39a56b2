// Sending a request whose reply is read only up to a byte bound: what
// follows the bound is never held, the transfer ends there, and the reply
// counts as received with its body cut. For callers that show or parse a
// bounded part of an outside reply (connector reads and writes, token
// replies, the sign-in service's answers).
#pragma once

#include <cstddef>
#include <string>

#include "core/base/error.h"
#include "core/http/http.h"

namespace vorlen {

struct BoundedResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;  // at most the bound
  bool cut = false;  // more followed and was not read
};

// `request` as `HttpClient::send` sends it (its own `on_body` and
// `stream_if` are replaced); errors as `send` gives them.
Result<BoundedResponse> send_bounded(const HttpClient& client, HttpRequest request,
                                     std::size_t max_body);

}  // namespace vorlen
