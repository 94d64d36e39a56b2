// Connector traffic: the connector call (credentials, headers, sending),
// the read an agent's `connector_read` makes, and the approved write of a
// `connector_write` petition.
//
// Credentials are tried in this order: the vault entry named after the
// connector ("<connector>.write" for writes), which holds a pasted token or
// a stored Grant; then the connector's sign-in provider's Grant. A
// provider's sign-in token goes only to the origin of the connector's
// catalogue address: a connector whose stored address points elsewhere is
// refused before anything is sent (a pasted token goes where the human
// pointed it).
//
// Replies are read up to a byte bound far above what the agent is shown, so
// an endless or huge reply is cut, never held. The database lock is held
// only around the store lookups, never while a request runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/records.h"
#include "core/http/http.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::connectors {

// The connector user agent (128 characters), sent on every connector call.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.0 Safari/605.1.15 Dunmir/0.1";
inline constexpr std::string_view kReadAccept = "application/json, text/plain;q=0.9";
inline constexpr auto kCallTimeout = std::chrono::seconds(20);
// Well above the 6,000 characters (at most 24,000 bytes) a read shows and the
// 3,000 a write shows.
inline constexpr std::size_t kMaxReplyBytes = 256 * 1024;
inline constexpr std::size_t kReadChars = 6000;
inline constexpr std::size_t kWriteChars = 3000;

struct CallReply {
  long status = 0;
  std::string body;   // at most kMaxReplyBytes
  std::string login;  // the credential sent, to hide in what is shown
};

// Adds the credentials and headers to `request` and sends it. The texts of
// the access-token step, the vault, the store and the HTTP client are passed
// on as they are.
Result<CallReply> connector_call(CoreState& state, std::string_view connector, HttpRequest request,
                                 bool write);

// What a read gives the agent: "<status> <connector>", an empty line and the
// reply (login hidden, at most 6,000 characters), flagged as an error for a
// status outside 2xx and for every refusal; `answered` when the service
// replied, whatever its status.
struct ReadOutcome {
  std::string text;
  bool is_error = false;
  bool answered = false;
};
ReadOutcome connector_read(CoreState& state, std::string_view connector, std::string_view path,
                           const Json& body, const CancelToken& cancel = CancelToken());

// Sends the write held by an approved "connector_write" petition and logs it
// (status 0 when nothing was answered). `sent` is true after a reply, and
// after a failure once the request had gone out (the service may have acted
// on it); `text` is the status, a line break and the reply cut to 3,000
// characters, or "failed: " and the error.
struct WriteResult {
  bool sent = false;
  std::string text;
};
WriteResult send_approved_write(CoreState& state, const db::Petition& petition);

}  // namespace vorlen::connectors
