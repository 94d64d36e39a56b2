// Bounded replies on the HTTP client; see bounded.h.
#include "core/http/bounded.h"

#include <memory>

namespace vorlen {

Result<BoundedResponse> send_bounded(const HttpClient& client, HttpRequest request,
                                     std::size_t max_body) {
  auto got = std::make_shared<BoundedResponse>();
  request.stream_if = [got](long status, const HttpHeaders& headers) {
    got->status = status;
    got->headers = headers;
    return true;
  };
  request.on_body = [got, max_body](std::string_view piece) {
    std::size_t room = max_body - got->body.size();
    if (piece.size() > room) {
      got->body.append(piece.substr(0, room));
      got->cut = true;
      return false;  // ends the transfer: the rest is never read
    }
    got->body.append(piece);
    return true;
  };
  auto sent = client.send(request);
  if (!sent) {
    if (got->cut) return std::move(*got);
    return sent.error();
  }
  got->status = sent->status;
  got->headers = std::move(sent->headers);
  return std::move(*got);
}

}  // namespace vorlen
