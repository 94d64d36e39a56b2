// The libcurl side of the HTTP client; see http.h.
//
// Each `send` runs an easy handle of its own on the calling thread, through
// a multi handle of its own, taken as a pair from the client's idle slots
// (which keep their connections open) or made afresh. Redirects are not followed: a redirect could
// carry an API key header to another host. Only http and https are spoken.
#include "core/http/http.h"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

#include "core/base/text.h"

namespace vorlen {

namespace {

std::once_flag curl_init_once;

void init_curl() {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header name is a token; a value holds no line break or NUL. Anything else
// could smuggle a second header into the request.
bool header_allowed(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

Error failure(HttpFailure::Kind kind, std::string text, bool sent = false) {
  return Error::with(std::move(text), HttpFailure{kind, sent});
}

// Whether a transfer that ended with `code` may have reached the server.
// libcurl counts the bytes of the request it wrote (headers included); a
// failure while writing or reading on a connection counts as sent too,
// since part of the request may have gone before it broke.
bool request_went_out(CURL* h, CURLcode code) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return true;
    default: break;
  }
  long request_size = 0;
  if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK && request_size > 0) {
    return true;
  }
  curl_off_t uploaded = 0;
  return curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded > 0;
}

HttpFailure::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: return HttpFailure::Malformed;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return HttpFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return HttpFailure::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return HttpFailure::Cancelled;
    default: return HttpFailure::Other;
  }
}

// What one transfer collects while it runs.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpResponse response;
  std::optional<bool> streaming;  // decided at the first piece of the body
  bool cancelled = false;         // the caller asked to stop
  bool stopped_early = false;     // the body was not wanted: we stopped reading
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  const HttpRequest& r = *t->request;
  if ((r.cancel && r.cancel->cancelled()) || (r.cancelled && r.cancelled())) {
    t->cancelled = true;
    return 0;
  }
  if (!r.read_body) {
    t->stopped_early = true;
    return 0;
  }
  if (r.on_body && !t->streaming) {
    bool stream = true;
    if (r.stream_if) {
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      stream = r.stream_if(status, t->response.headers);
    }
    t->streaming = stream;
  }
  if (r.on_body && *t->streaming) {
    if (!r.on_body(std::string_view(data, n))) {
      t->cancelled = true;
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after 100 Continue or a proxy's CONNECT): only
    // the final one's headers count.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim_http(line.substr(0, colon))),
                                     std::string(trim_http(line.substr(colon + 1))));
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& r = *t->request;
  if ((r.cancel && r.cancel->cancelled()) || (r.cancelled && r.cancelled())) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// One request's handles: the easy handle and the multi handle that runs it.
// The multi handle owns the connection cache, so a slot keeps its
// connections open between requests; running the transfer through it lets a
// cancellation wake the wait at once (`curl_multi_wakeup`) instead of at the
// next progress call, which can be a second away on a silent stream.
struct HttpSlot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// What the requests of one client share. Connections are kept by idle slots,
// so requests reuse them without sharing a connection cache between threads,
// which libcurl does not support. DNS answers and TLS sessions are shared
// through a share object guarded by one mutex per kind of data.
struct HttpShared {
  static constexpr std::size_t kIdleHandles = 8;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_lock;
  std::vector<HttpSlot> idle;  // slots between requests, newest last

  HttpShared() {
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
          static_cast<HttpShared*>(u)->locks[d].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* u) { static_cast<HttpShared*>(u)->locks[d].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~HttpShared() {
    for (HttpSlot& s : idle) drop(s);
    curl_share_cleanup(share);
  }

  static void drop(HttpSlot& s) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
  }

  // A slot for one request; both handles are null when libcurl could not
  // make them.
  HttpSlot take() {
    {
      std::lock_guard hold(idle_lock);
      if (!idle.empty()) {
        HttpSlot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    HttpSlot s{curl_easy_init(), curl_multi_init()};
    if (!s.easy || !s.multi) {
      drop(s);
      return {};
    }
    return s;
  }
  // A slot back from a request (its easy handle no longer in the multi
  // handle): reset to no options, kept while there is room. A cancelled or
  // failed transfer may leave a broken connection, which libcurl notices and
  // replaces when the slot is used again.
  void give_back(HttpSlot s) {
    curl_easy_reset(s.easy);
    std::lock_guard hold(idle_lock);
    if (idle.size() < kIdleHandles) {
      idle.push_back(s);
      return;
    }
    drop(s);
  }
};

namespace {

// Runs the transfer of `h` through `m` until it ends, or until the request's
// token or `cancelled` callback asks to stop (then `t.cancelled` is set).
CURLcode run_transfer(CURLM* m, CURL* h, Transfer& t) {
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CancelRegistration wake;
  if (t.request->cancel) wake = t.request->cancel->on_cancel([m] { curl_multi_wakeup(m); });
  auto stop_asked = [&] {
    const HttpRequest& r = *t.request;
    return (r.cancel && r.cancel->cancelled()) || (r.cancelled && r.cancelled());
  };
  CURLcode code = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (t.cancelled || stop_asked()) {
      t.cancelled = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  // Unregistered before the handle leaves the multi handle: no wake-up can
  // reach a slot that another request has taken.
  wake = CancelRegistration();
  curl_multi_remove_handle(m, h);
  return code;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<HttpFailure::Kind> http_failure_kind(const Error& e) {
  if (const auto* f = e.find<HttpFailure>()) return f->kind;
  return std::nullopt;
}

bool http_request_sent(const Error& e) {
  const auto* f = e.find<HttpFailure>();
  return f && f->sent;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
  init_curl();
  shared_ = std::make_unique<HttpShared>();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  for (const auto& [name, value] : request.headers) {
    // Name the header, never its value: it may be a key.
    if (!header_allowed(name, value)) {
      return failure(HttpFailure::Malformed,
                     "the header " + name + " holds a value that is not allowed");
    }
  }
  if ((request.cancel && request.cancel->cancelled()) ||
      (request.cancelled && request.cancelled())) {
    return failure(HttpFailure::Cancelled, "the request was cancelled");
  }

  HttpShared& shared = *shared_;
  HttpSlot slot = shared.take();
  if (!slot.easy) return failure(HttpFailure::Other, "could not start an HTTP request");
  auto give_back = [&shared, &slot](CURL*) { shared.give_back(slot); };
  std::unique_ptr<CURL, decltype(give_back)> curl(slot.easy, give_back);
  CURL* h = curl.get();

  // The list is freed when this function returns, after the transfer.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    // An empty value is sent as "Name;", curl's way to send it empty.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return failure(HttpFailure::Other, "out of memory building the request");
    }
  }
  // No "Expect: 100-continue" round trip before a body.
  add_header("Expect:");

  Transfer t;
  t.request = &request;
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto timeout = request.timeout.value_or(options_.timeout);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(options_.connect_timeout, timeout).count()));
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  if (!options_.verify_peer) curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  if (!options_.verify_host) curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SHARE, shared.share);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const std::string& m = request.method;
  bool with_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (with_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode code = run_transfer(slot.multi, h, t);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;

  if (code == CURLE_OK || (t.stopped_early && code == CURLE_WRITE_ERROR)) {
    return std::move(t.response);
  }
  bool sent = request_went_out(h, code);
  if (t.cancelled) return failure(HttpFailure::Cancelled, "the request was cancelled", sent);
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return failure(kind_of(code), text, sent);
}

const char* http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

}  // namespace vorlen
