// The outgoing HTTP(S) client, on libcurl.
//
// One `HttpClient` serves the whole run (the core state holds it); `send`
// may be called from any thread at once and blocks the calling thread, so it
// belongs on the blocking pool. Every HTTP status is a response; only "no
// reply" (malformed address, refused header, connection, TLS, time-out,
// cancellation) is an error, and its text is libcurl's own message with
// nothing of the request's headers or body in it, so API keys never reach an
// error text or a log.
//
// Proxies come from the environment as libcurl reads them (http_proxy,
// https_proxy, all_proxy, no_proxy); certificates are verified against the
// system's store, or against `ca_file` when one is set (the tests' own
// certificate authority).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"

namespace vorlen {

struct HttpShared;  // the connection cache the client's requests share

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // sent when not empty, or always for POST/PUT/PATCH
  // The whole exchange; none takes the client's default.
  std::optional<std::chrono::milliseconds> timeout;
  // Streamed reading: when set, each piece of the body goes here as it
  // arrives instead of into `HttpResponse::body`; returning false ends the
  // transfer with a cancellation error.
  std::function<bool(std::string_view chunk)> on_body;
  // With `on_body`: asked once, with the status and headers, before the
  // first piece of the body; false collects that body into
  // `HttpResponse::body` instead (an error page of a streaming API). Unset:
  // every body streams.
  std::function<bool(long status, const HttpHeaders& headers)> stream_if;
  // Polled while the request runs (from libcurl's progress callback, at
  // least once a second and at every piece of data); true aborts the request
  // with a cancellation error.
  std::function<bool()> cancelled;
  // A token whose cancellation ends the request at once, even while the
  // server is silent.
  std::optional<CancelToken> cancel;
  // Whether the body is wanted at all; false stops reading after the headers
  // (the status is all some callers look at).
  bool read_body = true;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, names as the server sent them
  std::string body;     // empty when streamed or not read

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Why a request got no reply; carried as the error's payload.
struct HttpFailure {
  enum Kind { Malformed, Connect, Tls, Timeout, Cancelled, Other };
  Kind kind = Other;
  // Whether any of the request went out before it failed (a time-out
  // waiting for the reply, a connection lost after sending): the server may
  // then have acted on it. False when no connection was made, TLS failed, or
  // the request never left this computer.
  bool sent = false;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{600'000};  // per request, whole exchange
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::filesystem::path> ca_file;  // none: the system's store
  std::string user_agent = "Vorlen";
  // Turned off only where a fixed setting of the program says so; every
  // client of the program keeps both on.
  bool verify_peer = true;  // the certificate chain
  bool verify_host = true;  // the certificate's name against the host
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for its reply (or its failure).
  virtual Result<HttpResponse> send(const HttpRequest& request) const;

  const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
  std::unique_ptr<HttpShared> shared_;
};

// The failure kind of an error from `send`, or none when it is not one.
std::optional<HttpFailure::Kind> http_failure_kind(const Error& e);
// Whether the error is a failure of `send` after some of the request went
// out; false for any other error.
bool http_request_sent(const Error& e);

// The standard reason phrase of an HTTP status, or null for a status that
// has none.
const char* http_reason_phrase(long status);

}  // namespace vorlen
