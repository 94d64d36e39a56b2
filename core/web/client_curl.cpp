// One transfer of the web client on libcurl; see client.h.
//
// Each transfer has easy and multi handles of its own, made for it and
// dropped after it: no connection, DNS entry or setting outlives the one
// request it was checked for. The host's checked addresses are handed to
// libcurl as its only answer for that name (CURLOPT_RESOLVE), and the
// socket callback refuses any address outside them, so nothing but the
// checked addresses can be reached even if libcurl looked the name up again.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/base/text.h"
#include "core/web/client_internal.h"

namespace vorlen::web::detail {

namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  const WebClientOptions* options = nullptr;
  const Destination* to = nullptr;
  const CancelToken* cancel = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response
  std::string body;
  bool cut = false;
  bool refused_address = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->cancel->cancelled()) return 0;
  size_t room = t->options->max_body_bytes - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // stop reading; what was read is the body
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after 100 Continue): only the last counts
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trim_http(line.substr(0, colon))),
                            std::string(trim_http(line.substr(colon + 1))));
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel->cancelled() ? 1 : 0;
}

// The socket of a connection: only to an address that was checked.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  IpAddress ip;
  if (address->family == AF_INET &&
      address->addrlen >= static_cast<unsigned>(sizeof(sockaddr_in))) {
    ip.family = IpAddress::Family::v4;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr,
                4);
  } else if (address->family == AF_INET6 &&
             address->addrlen >= static_cast<unsigned>(sizeof(sockaddr_in6))) {
    ip.family = IpAddress::Family::v6;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr,
                16);
  } else {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  const auto& allowed = t->to->addresses;
  if (std::find(allowed.begin(), allowed.end(), ip) == allowed.end()) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

Error failure(CURLcode code, const char* errbuf) {
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Error(text);
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Runs the transfer until it ends, the token fires (wakes the wait at once)
// or libcurl's own time-out ends it.
CURLcode run(CURLM* m, CURL* h, const CancelToken& cancel, bool& cancelled) {
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CancelRegistration wake = cancel.on_cancel([m] { curl_multi_wakeup(m); });
  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (cancel.cancelled()) {
      cancelled = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  wake = CancelRegistration();
  curl_multi_remove_handle(m, h);
  return code;
}

}  // namespace

Result<Hop> transfer(const WebClientOptions& options, const Url& url, const Destination& to,
                     Deadline deadline, const CancelToken& cancel, const WebPost* post) {
  init_curl();
  if (cancel.cancelled()) return Error("the request was cancelled");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return Error("Operation timed out after " + std::to_string(options.timeout.count()) +
                 " milliseconds");
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error("could not start a web request");
  CURL* h = easy.get();

  // The name's only answer: the checked addresses. A literal needs none.
  std::unique_ptr<curl_slist, ListDeleter> pins;
  if (url.host_kind == Url::HostKind::domain) {
    std::string joined;
    for (const IpAddress& ip : to.addresses) {
      if (!joined.empty()) joined += ",";
      if (ip.family == IpAddress::Family::v6) {
        joined.append("[").append(ip.text()).append("]");
      } else {
        joined.append(ip.text());
      }
    }
    std::string port = std::to_string(url.port_or_default());
    std::string bare = url.host;
    if (!bare.empty() && bare.back() == '.') bare.pop_back();
    for (const std::string& name : {url.host, bare}) {
      curl_slist* grown = curl_slist_append(pins.get(), (name + ":" + port + ":" + joined).c_str());
      if (!grown) return Error("out of memory building the request");
      pins.release();
      pins.reset(grown);
    }
  }

  Transfer t;
  t.options = &options;
  t.to = &to;
  t.cancel = &cancel;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string href = url.href();
  std::string agent(kUserAgent);
  long ms = static_cast<long>(std::max<std::int64_t>(1, left.count()));

  curl_easy_setopt(h, CURLOPT_URL, href.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  std::unique_ptr<curl_slist, ListDeleter> sent_headers;
  if (post) {
    for (const auto& [name, value] : post->headers) {
      curl_slist* grown = curl_slist_append(sent_headers.get(), (name + ": " + value).c_str());
      if (!grown) return Error("out of memory building the request");
      sent_headers.release();
      sent_headers.reset(grown);
    }
    // No "Expect: 100-continue" pause before the body.
    curl_slist* grown = curl_slist_append(sent_headers.get(), "Expect:");
    if (!grown) return Error("out of memory building the request");
    sent_headers.release();
    sent_headers.reset(grown);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, sent_headers.get());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins.get());
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  bool cancelled = false;
  CURLcode code = run(multi.get(), h, cancel, cancelled);
  if (cancelled || cancel.cancelled()) return Error("the request was cancelled");
  if (code != CURLE_OK && !(t.cut && code == CURLE_WRITE_ERROR)) {
    if (t.refused_address) {
      return Error::wrap("web tools only reach the public internet", failure(code, errbuf));
    }
    return failure(code, errbuf);
  }

  Hop hop;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  hop.response.status = status;
  hop.response.body = std::move(t.body);
  hop.response.body_cut = t.cut;
  hop.response.url = url;
  for (const auto& [name, value] : t.headers) {
    if (ascii_iequals(name, "content-type")) {
      if (visible_ascii(value)) hop.response.content_type = value;
      break;
    }
  }
  for (const auto& [name, value] : t.headers) {
    if (ascii_iequals(name, "location")) {
      hop.location = value;
      break;
    }
  }
  return hop;
}

}  // namespace vorlen::web::detail
