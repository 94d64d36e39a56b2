// What every request to the cloud service shares: its address, the error of
// a request that got no reply, and the reply read as JSON within a bound.
#include "core/base/json_reader.h"
#include "core/cloud/cloud.h"
#include "core/http/bounded.h"
#include "core/state/state.h"

namespace vorlen::cloud {

namespace {

const char* reason_phrase(long status) {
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

}  // namespace

Error cloud_unreachable(const Error& client_error) {
  return Error::wrap(std::string(kUnreachable), client_error);
}

std::string service_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

Json reply_json(std::string_view body) {
  // The strict reader bounds the nesting; anything it refuses is no JSON.
  JsonReader reader(body);
  auto value = reader.read_value();
  if (!value || !reader.finish()) return Json();
  return std::move(value).value();
}

std::optional<std::string> reply_string(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(std::string(key));
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> reply_error(const Json& body) { return reply_string(body, "error"); }

Result<ServiceReply> send_to_service(CoreState& state, HttpRequest request) {
  if (!state.http_client) return cloud_unreachable(Error("no HTTP client in this run"));
  auto reply = send_bounded(*state.http_client, std::move(request), kMaxReply);
  if (!reply) return cloud_unreachable(reply.error());
  ServiceReply out;
  out.status = reply->status;
  // A cut reply is not the service's whole answer: it reads as no JSON.
  out.body = reply->cut ? Json() : reply_json(reply->body);
  return out;
}


}  // namespace vorlen::cloud
