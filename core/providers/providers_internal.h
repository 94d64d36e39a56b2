// Shared by the providers' own files, not by their callers.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json_reader.h"
#include "core/http/http.h"

namespace vorlen::providers {

// What a model call answers when its turn was stopped while it ran.
inline Error cancelled_error() { return Error("the model call was cancelled"); }

// Why a streamed reply that stopped before its closing event failed: the
// connection went before the server said the reply was complete, so what
// came may be any part of it.
inline constexpr std::string_view kCutOff = "the reply was cut off before it ended";
// Why a streamed reply failed when the connection broke under it (the
// server or a link between went away): the same broken answer as a cut-off
// one, told in the same plain form rather than in the HTTP library's words.
inline constexpr std::string_view kConnectionLost =
    "the connection was lost before the reply ended";

// Whether a failed transfer lost its connection (reset, closed before the
// body's end), as opposed to running out of time or being stopped.
inline bool connection_lost(const Error& e) { return http_failure_kind(e) == HttpFailure::Connect; }

// What an error answer with no message of its own says after its status.
// A proxy's HTML page reads as no JSON at all; the person sees the status's
// name then, never the word "null".
inline std::string error_body_text(long status, const Json& body) {
  if (!body.is_null()) return compact_json(body);
  const char* phrase = http_reason_phrase(status);
  return phrase ? phrase : "the server's answer was not JSON";
}

}  // namespace vorlen::providers
