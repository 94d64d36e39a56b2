// Plain request and reply records of the bridge, free of any server library,
// so that the route handlers are functions testable without a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlen::bridge {

// A request's headers in arrival order, names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name compared without regard to case.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

struct HttpReply {
  unsigned status = 200;
  std::string content_type;      // empty: no Content-Type header
  std::string cache_control;     // empty: no Cache-Control header
  std::string content_encoding;  // empty: no Content-Encoding header (the body as it is)
  std::string vary;              // empty: no Vary header
  std::string body;
};

}  // namespace vorlen::bridge
